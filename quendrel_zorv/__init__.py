"""Keep many fine-tuned variants of one base language model at little more than the cost of the base.

Modules are imported on demand: ``quendrel_zorv.store`` (the on-disk model vault),
``quendrel_zorv.dedup``, ``quendrel_zorv.corelith``, ``quendrel_zorv.deltalib`` and more.
"""

__version__ = "0.1.0"
