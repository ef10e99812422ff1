// The writer's entry points: one sink for the whole message. A unit of its
// own, so that inlining the writer here leaves the writer's own unit as the
// compiler lays it out.
#include "json_sink/message_writer.h"
#include "json_sink/text_writer.h"
#include "json_sink/value_builder.h"

namespace qx {

namespace {

template <JsonSink S>
Result<Ref> write_whole(const MessageMarshaler& m, PyObject* message, const JsonWriteOptions& o) noexcept {
    S sink;
    QX_TRY(write_json_message(m, message, sink, o, 0));
    return sink.finish();
}

}  // namespace

Result<Ref> json_text_of(const MessageMarshaler& m, PyObject* message, const JsonWriteOptions& o) noexcept {
    return write_whole<JsonTextWriter>(m, message, o);
}

Result<Ref> json_value_of(const MessageMarshaler& m, PyObject* message, const JsonWriteOptions& o) noexcept {
    return write_whole<JsonValueBuilder>(m, message, o);
}

}  // namespace qx
