#include "store/inventory.hpp"

namespace zorv::store {

void define_inventory_methods(py::dict& ns) { (void)ns; }
void define_statistics_methods(py::dict& ns) { (void)ns; }

}  // namespace zorv::store
