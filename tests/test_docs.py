"""The examples in the documentation run as tests, so the pages stay true."""
from __future__ import annotations

import doctest
import pathlib

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
PAGES = sorted(DOCS.rglob("*.rst")) if DOCS.is_dir() else []


@pytest.mark.skipif(not PAGES, reason="documentation sources are not next to the tests")
@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(DOCS)))
def test_page_examples(page: pathlib.Path) -> None:
    failed, _ = doctest.testfile(
        str(page), module_relative=False, verbose=False, report=True,
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.IGNORE_EXCEPTION_DETAIL)
    assert failed == 0, f"{failed} example(s) in {page.name} failed"


def test_readme_tour_runs() -> None:
    readme = DOCS.parent / "README.md"
    if not readme.is_file():
        pytest.skip("README is not next to the tests")
    text = readme.read_text()
    block = text.split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(block, "README.md", "exec"), {})
