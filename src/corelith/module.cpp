/*
 * Builds the corelith extension module in a fixed order. Error translators are registered first.
 * The standard-library and numpy names are then bound as module attributes, since the C++ code
 * looks them up on the module at call time. Next comes CompressionMethod, then the two record
 * classes that take it as their method type. The functions are registered last. Each docstring
 * begins with a "name(signature)" line followed by "--" and a blank line, the form CPython turns
 * into the text signature Python's inspect reports.
 */
#include "common/module_init.hpp"

#include "common/errors.hpp"
#include "corelith/codecs.hpp"
#include "corelith/merge.hpp"
#include "corelith/quality.hpp"
#include "corelith/records.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::corelith;

// Module docstring, assigned to m.doc() once the module exists.
static const char* kModuleDoc =
    "Tensor compression for atom intermediate outputs.\n"
    "\n"
    "Real compressed storage for the Halvane atomization pipeline: its units of\n"
    "work, atoms, write cores + factors instead of reconstructed dense tensors.\n"
    "\n"
    "- Tucker decomposition (higher-order SVD): CNN-style 4D weights and model\n"
    "  checkpoints.\n"
    "- Tensor Train (matrix product state): high-order tensors, large linear\n"
    "  weights and embedding outputs.\n"
    "\n"
    "Computed with numpy alone.\n";

// Only the part after the "--" separator and blank line becomes __doc__; the first line serves as
// the signature.
static const char* kTuckerCompressDoc =
    "tucker_compress(tensor, rank_ratio=0.5, min_rank=1)\n--\n\n"
    "Tucker decomposition via Higher-Order SVD.\n"
    "\n"
    "    Stores the core tensor plus one factor matrix per mode.\n"
    "    rank_ratio=1.0 means no compression; rank_ratio -> 0 means maximum compression.\n"
    "    ";

static const char* kTtCompressDoc =
    "tt_compress(tensor, max_rank=8)\n--\n\n"
    "Tensor Train decomposition via sequential SVD truncation (TT-SVD).\n"
    "\n"
    "    Stores a list of 3-mode core tensors of shape (r_{k-1}, n_k, r_k).\n"
    "    max_rank caps the bond dimensions for compression.\n"
    "    ";

static const char* kSvdEnergyDoc =
    "svd_compress_energy(tensor, energy=0.99, min_rank=1, max_rank=None)\n--\n\n"
    "Truncated SVD that keeps the smallest rank capturing `energy` of the\n"
    "    squared spectral mass (sum of singular values\u00b2).\n"
    "\n"
    "    This is the honest knob for REAL fine-tune deltas: a full fine-tune delta is\n"
    "    not exactly rank-r, so a fixed rank either over- or under-spends. Energy\n"
    "    selection spends exactly enough rank per tensor to hit a quality target, and\n"
    "    different tensors get different ranks. Higher-dim inputs are flattened mode-0.\n"
    "    ";

static const char* kRoundtripDoc =
    "roundtrip_report(tensor, method, *, rank_ratio=0.5, max_rank=8)\n--\n\n"
    "Compress, decompress, and measure quality + timing. Used by tests / benchmark.";

static const char* kConcatDoc =
    "compressed_concat(atoms, *, axis=0, recompress_method=None, recompress_rank_ratio=0.5, "
    "recompress_max_rank=8)\n--\n\n"
    "Decompress each atom, concatenate along axis, optionally recompress.\n"
    "\n"
    "    The atoms must agree in every axis but `axis`. With recompress_method None\n"
    "    (or NONE) the merged dense array is returned, otherwise it is compressed\n"
    "    again with recompress_rank_ratio / recompress_max_rank.\n"
    "    ";

static const char* kWeightedMeanDoc =
    "compressed_weighted_mean(atoms, weights=None, *, recompress_method=None, recompress_rank_ratio=0.5, "
    "recompress_max_rank=8)\n--\n\n"
    "FedAvg-style merge: weighted mean of decompressed atom outputs.\n"
    "\n"
    "    weights default to equal shares and are normalised by their sum, which\n"
    "    must be > 0. Every atom must decompress to the shape of the first; the\n"
    "    mean keeps the first atom's dtype. Recompression as in compressed_concat.\n"
    "    ";

static const char* kSuggestDoc =
    "suggest_method(tensor_shape)\n--\n\n"
    "Recommend a compression method based on tensor shape.\n"
    "\n"
    "    - 2D (linear weights): SVD\n"
    "    - 3D: Tucker\n"
    "    - otherwise Tucker when the largest mode is more than 4x the smallest,\n"
    "      Tensor Train for balanced modes (and a single mode).\n"
    "    ";

// The name given here must match the file name of the built extension, or the import cannot find
// its init function.
PYBIND11_MODULE(corelith, m) {
    // While this object lives, pybind11 does not prepend its own generated signature, so the
    // hand-written signature lines stay the first line of each docstring.
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    register_error_translators(m);

    // Rebinding corelith.np or corelith.field after import changes what later calls use, because
    // np() and module_attr read these attributes on every call.
    m.attr("math") = py::module_::import("math");
    py::object dataclasses = py::module_::import("dataclasses");
    // field must be bound before define_compressed_tensor runs, since that function reads
    // m.attr("field") to build the factors and metadata defaults.
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("Sequence") = py::module_::import("typing").attr("Sequence");
    m.attr("np") = py::module_::import("numpy");

    // The enumeration is created first because both record factories take it as the type of their
    // method field. It is also stored on the module, which is where compress looks for it when
    // converting text.
    py::object method_cls = define_compression_method(m);
    m.attr("CompressionMethod") = method_cls;
    m.attr("CompressedTensor") = define_compressed_tensor(m, method_cls);
    m.attr("CompressionReport") = define_compression_report(m, method_cls);

    // The helpers are registered under underscore names because mode_dot and roundtrip_report call
    // them through module_attr, so rebinding them in Python affects those callers.
    m.def("_unfold", &unfold, py::arg("tensor"), py::arg("mode"),
          "_unfold(tensor, mode)\n--\n\nMode-`mode` matricization of a multi-dimensional array.");
    m.def("_fold", &fold, py::arg("matrix"), py::arg("mode"), py::arg("shape"),
          "_fold(matrix, mode, shape)\n--\n\nInverse of _unfold.");
    m.def("_mode_dot", &mode_dot, py::arg("tensor"), py::arg("matrix"), py::arg("mode"),
          "_mode_dot(tensor, matrix, mode)\n--\n\nn-mode product of a tensor with a matrix.");
    m.def("_relative_frobenius_error", &relative_frobenius_error, py::arg("original"), py::arg("approx"),
          "_relative_frobenius_error(original, approx)\n--\n\n||original - approx||_F / ||original||_F, in [0, ~1+].");

    // compress passes only rank_ratio, so a Tucker call made through dispatch always gets this
    // min_rank default of 1.
    m.def("tucker_compress", &tucker_compress, py::arg("tensor"), py::arg("rank_ratio") = 0.5,
          py::arg("min_rank") = 1, kTuckerCompressDoc);
    m.def("tucker_decompress", &tucker_decompress, py::arg("compressed"),
          "tucker_decompress(compressed)\n--\n\n"
          "Reconstruct a Tucker-compressed tensor: core \u00d7_0 U_0 \u00d7_1 U_1 \u2026");

    m.def("tt_compress", &tt_compress, py::arg("tensor"), py::arg("max_rank") = 8, kTtCompressDoc);
    m.def("tt_decompress", &tt_decompress, py::arg("compressed"),
          "tt_decompress(compressed)\n--\n\nReconstruct a TT-compressed tensor via sequential mode products.");

    m.def("svd_compress", &svd_compress, py::arg("tensor"), py::arg("rank_ratio") = 0.5, py::arg("min_rank") = 1,
          "svd_compress(tensor, rank_ratio=0.5, min_rank=1)\n--\n\n"
          "Truncated SVD for 2D matrices. Higher-dim inputs are flattened mode-0.");
    // max_rank defaults to None here, unlike the integer cap used by compress and tt_compress.
    m.def("svd_compress_energy", &svd_compress_energy, py::arg("tensor"), py::arg("energy") = 0.99,
          py::arg("min_rank") = 1, py::arg("max_rank") = py::none(), kSvdEnergyDoc);
    m.def("svd_decompress", &svd_decompress, py::arg("compressed"), "svd_decompress(compressed)\n--\n\n");

    // py::kw_only() makes rank_ratio and max_rank keyword-only. Both knobs are converted even when
    // the chosen method ignores one of them.
    m.def("compress", &compress, py::arg("tensor"), py::arg("method"), py::kw_only(), py::arg("rank_ratio") = 0.5,
          py::arg("max_rank") = 8,
          "compress(tensor, method, *, rank_ratio=0.5, max_rank=8)\n--\n\nCompress a tensor with the given method.");
    m.def("decompress", &decompress, py::arg("compressed"),
          "decompress(compressed)\n--\n\nReconstruct a dense tensor from a CompressedTensor.");

    m.def("roundtrip_report", &roundtrip_report, py::arg("tensor"), py::arg("method"), py::kw_only(),
          py::arg("rank_ratio") = 0.5, py::arg("max_rank") = 8, kRoundtripDoc);
    // With recompress_method None, the merged dense array is returned and the rank and cap knobs
    // go unused, though they are still converted.
    m.def("compressed_concat", &compressed_concat, py::arg("atoms"), py::kw_only(), py::arg("axis") = 0,
          py::arg("recompress_method") = py::none(), py::arg("recompress_rank_ratio") = 0.5,
          py::arg("recompress_max_rank") = 8, kConcatDoc);
    // weights may be passed positionally; everything after it must be given by keyword.
    m.def("compressed_weighted_mean", &compressed_weighted_mean, py::arg("atoms"), py::arg("weights") = py::none(),
          py::kw_only(), py::arg("recompress_method") = py::none(), py::arg("recompress_rank_ratio") = 0.5,
          py::arg("recompress_max_rank") = 8, kWeightedMeanDoc);
    // suggest_method accepts only an exact tuple, so a list or numpy shape-like argument is
    // rejected.
    m.def("suggest_method", &suggest_method, py::arg("tensor_shape"), kSuggestDoc);
}
