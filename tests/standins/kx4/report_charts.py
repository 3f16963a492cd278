"""The package's chart module under its plain name, as the curve_probe script imports it from
the kx4 folder of the project root."""

from loopguard.report_charts import plot_data  # noqa: F401
