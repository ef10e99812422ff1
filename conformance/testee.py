"""The testee of Google's conformance suite (run by scripts/conformance).

    python conformance/testee.py SUITE.binpb

Reads requests from stdin and writes responses to stdout, each a 4-byte
little-endian length followed by a serialized ConformanceRequest or
ConformanceResponse. Google's protobuf reads and writes only that envelope;
every message under test is a quelta class loaded from SUITE.binpb (a
descriptor set of conformance.proto and the test messages) by quelta's own
schema loader.

Failures that a method raises by its contract are reported as parse or
serialize errors; any other exception is a runtime error carrying its repr.
Text-format and JSPB requests are skipped.
"""

from __future__ import annotations

import faulthandler
import struct
import sys
from typing import Any, BinaryIO

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from quelta import Registry, load_descriptor_set

# WireFormat and TestCategory numbers of conformance.proto.
PROTOBUF, JSON, JSPB, TEXT_FORMAT = 1, 2, 3, 4
JSON_IGNORE_UNKNOWN_PARSING_TEST = 3

# What each method raises for bad input or a value it cannot write.
BINARY_PARSE_ERRORS = (ValueError, RecursionError)
JSON_PARSE_ERRORS = (ValueError, TypeError, OverflowError, RecursionError)
SERIALIZE_ERRORS = (ValueError, TypeError, OverflowError, RecursionError)


class Skipped(Exception):
    """A request this testee does not answer; the text says why."""


class Testee:
    def __init__(self, descriptor_set: bytes) -> None:
        pool = descriptor_pool.DescriptorPool()
        for fp in descriptor_pb2.FileDescriptorSet.FromString(descriptor_set).file:
            pool.AddSerializedFile(fp.SerializeToString())
        self.Request = message_factory.GetMessageClass(pool.FindMessageTypeByName("conformance.ConformanceRequest"))
        self.Response = message_factory.GetMessageClass(pool.FindMessageTypeByName("conformance.ConformanceResponse"))
        # The runner's first request is for a conformance.FailureSet (the tests
        # this testee expects to fail, beyond the failure list): an empty one,
        # answered like any other message.
        self.schema = load_descriptor_set(descriptor_set, module="conformance_messages")
        self.registry = Registry(self.schema)

    def respond(self, request: Any) -> Any:
        response = self.Response()
        try:
            cls = self.schema.messages.get(request.message_type)
            if cls is None:
                raise LookupError(f"unknown message type {request.message_type!r}")
            binary = request.WhichOneof("payload") == "protobuf_payload"
            parse_errors = BINARY_PARSE_ERRORS if binary else JSON_PARSE_ERRORS
            try:
                message = self.parse(cls, request)
            except parse_errors as e:
                response.parse_error = repr(e)
                return response
            try:
                self.serialize(message, request, response)
            except SERIALIZE_ERRORS as e:
                response.serialize_error = repr(e)
        except Skipped as e:
            response.skipped = str(e)
        except Exception as e:  # noqa: BLE001 - every other failure is the testee's, reported in full
            response.runtime_error = repr(e)
        return response

    def parse(self, cls: type, request: Any) -> Any:
        payload = request.WhichOneof("payload")
        if payload == "protobuf_payload":
            return cls.from_binary(request.protobuf_payload)
        if payload == "json_payload":
            ignore = request.test_category == JSON_IGNORE_UNKNOWN_PARSING_TEST
            return cls.from_json(request.json_payload, ignore_unknown_fields=ignore, registry=self.registry)
        if payload in ("text_payload", "jspb_payload"):
            raise Skipped(f"{payload}: not supported")
        raise LookupError(f"request without a payload: {payload!r}")

    def serialize(self, message: Any, request: Any, response: Any) -> None:
        out = request.requested_output_format
        if out == PROTOBUF:
            response.protobuf_payload = message.to_binary()
        elif out == JSON:
            response.json_payload = message.to_json(registry=self.registry)
        elif out in (TEXT_FORMAT, JSPB):
            raise Skipped(f"output format {out}: not supported")
        else:
            raise LookupError(f"unknown output format {out}")


def read_request(stream: BinaryIO) -> bytes | None:
    """The next request's bytes; None when the runner has closed the pipe."""
    head = stream.read(4)
    if not head:
        return None
    if len(head) != 4:
        raise EOFError("the input ended inside a length")
    (length,) = struct.unpack("<I", head)
    data = stream.read(length)
    if len(data) != length:
        raise EOFError("the input ended inside a request")
    return data


def main(argv: list[str]) -> int:
    faulthandler.enable()
    with open(argv[1], "rb") as f:
        testee = Testee(f.read())
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    # Nothing but responses may reach the pipe.
    sys.stdout = sys.stderr
    while (data := read_request(stdin)) is not None:
        data = testee.respond(testee.Request.FromString(data)).SerializeToString()
        stdout.write(struct.pack("<I", len(data)) + data)
        stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
