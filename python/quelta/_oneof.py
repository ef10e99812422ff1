"""The value of a oneof group attribute: which member is set, and its value."""

from _quelta_ext import Oneof

__all__ = ["Oneof"]
