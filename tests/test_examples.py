"""The examples run and measure what they claim, so they cannot silently rot."""
import importlib.util
import math
import pathlib
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def load(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod  # dataclasses look their module up
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def link_bench():
    for m in ("source", "velm", "qfmt", "konst", "detection"):
        pytest.importorskip(f"ondrix.{m}")
    return load("link_bench")


def within_poisson(errors, expected, sigmas=5.0):
    return abs(errors - expected) <= sigmas * math.sqrt(expected) + 1


@pytest.mark.parametrize("mod, adc_bits", [("bpsk", 0), ("qpsk", 0), ("bpsk", 10)])
def test_link_ber_follows_theory(link_bench, mod, adc_bits):
    points = link_bench.sweep([2.0, 5.0], frames=100, mod=mod, payload_bits=512, adc_bits=adc_bits, seed=3)
    for p in points:
        assert p.bits == 100 * 512
        assert within_poisson(p.bit_errors, p.theory * p.bits), (p.ebn0_db, p.ber, p.theory)
    low, high = points
    assert high.synced == high.frames            # 5 dB: the marker is always found, either polarity
    assert high.crc_ok <= high.synced and low.crc_ok <= high.crc_ok


def test_link_main_prints_table_and_plot(link_bench, tmp_path, capsys):
    png = tmp_path / "ber.png"
    assert link_bench.main(["--frames", "5", "--ebn0", "0", "2", "1", "--no-progress", "--plot", str(png)]) == 0
    out = capsys.readouterr().out
    assert "Eb/N0 dB" in out and out.count("\n") >= 5
    if importlib.util.find_spec("matplotlib"):
        assert png.read_bytes()[:4] == b"\x89PNG"


def test_mpsk_demo_runs(capsys):
    pytest.importorskip("ondrix.konst")
    assert load("mpsk_demo").main(["--symbols", "2000"]) == 0
    assert capsys.readouterr().out.count("\n") == 1 + 3 * 6
