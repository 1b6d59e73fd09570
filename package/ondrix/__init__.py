"""ondrix: signal-processing and communications toolkit over NumPy arrays.

Six native extension modules, imported on demand:

- ``ondrix.source``    NCO, LO and AWGN signal sources
- ``ondrix.velm``      PN and Gold code generators and waveform helper functions
- ``ondrix.qfmt``      sample-format converters, ADC model, bit and text conversions
- ``ondrix.konst``     Gray-coded M-PSK mapping and demapping (hard, differential, soft)
- ``ondrix.detection`` detection statistics, lock detector and sync-marker finder
- ``ondrix.interrupt`` the process-wide stop flag and its signal guard

and one pure-Python module:

- ``ondrix.sweep``     error-rate sweeps with per-block seeds, in process or on a Dask
                       cluster with the same totals
"""

__version__ = "0.1.0"
__all__ = ["source", "velm", "qfmt", "konst", "detection", "interrupt", "sweep"]
