"""Fixtures shared by every suite: the test schemas as quelta classes
(`schema`) and as Google protobuf classes (`pb`), and the standard's
well-known types (`wkt`, `pb_wkt`). See tests/schema_support.py."""

from __future__ import annotations

import pytest

import schema_support


@pytest.fixture(scope="session")
def schema():
    """quelta Schema of tests/schemas: schema["quelta.test.p3.Scalars"] is a class."""
    return schema_support.load_test_schema()


@pytest.fixture(scope="session")
def pb():
    """Google protobuf classes of the same set: pb["quelta.test.p3.Scalars"]."""
    return schema_support.google_test_classes()


@pytest.fixture(scope="session")
def wkt():
    """quelta Schema of the standard's well-known-type files alone."""
    return schema_support.load_wkt_schema()


@pytest.fixture(scope="session")
def pb_wkt():
    return schema_support.google_wkt_classes()
