"""Well-known-type values for the JSON tests: quelta messages of Python JSON
values, and drawn Events (quelta.test.wkt.Event) built alike for quelta and
for Google's protobuf."""

from hypothesis import strategies as st

from _quelta_ext import Oneof

G = "google.protobuf."
HOST = "type.googleapis.com/"


def value_of(schema, x):
    """A google.protobuf.Value of a Python JSON value."""
    V = schema[G + "Value"]
    if x is None:
        return V(kind=Oneof("null_value", 0))
    if isinstance(x, bool):
        return V(kind=Oneof("bool_value", x))
    if isinstance(x, (int, float)):
        return V(kind=Oneof("number_value", x))
    if isinstance(x, str):
        return V(kind=Oneof("string_value", x))
    if isinstance(x, list):
        return V(kind=Oneof("list_value", list_of(schema, x)))
    return V(kind=Oneof("struct_value", struct_of(schema, x)))


def struct_of(schema, d):
    return schema[G + "Struct"](fields={k: value_of(schema, v) for k, v in d.items()})


def list_of(schema, items):
    return schema[G + "ListValue"](values=[value_of(schema, v) for v in items])


def any_of(schema, payload, url=None):
    name = type(payload)._desc.type_name
    return schema[G + "Any"](type_url=HOST + name if url is None else url, value=payload.to_binary())


def words():
    return st.text("abcdefghijklmnopqrstuvwxyz", min_size=1, max_size=3).flatmap(
        lambda head: st.text("abcxyz019", max_size=2).map(lambda tail: head + tail))


def paths():
    # snake_case segments that both sides convert: a letter after each "_".
    segment = st.lists(words(), min_size=1, max_size=3).map("_".join)
    return st.lists(segment, min_size=1, max_size=3).map(".".join)


json_leaves = st.one_of(st.none(), st.booleans(), st.floats(allow_nan=False, allow_infinity=False),
                        st.text(max_size=6))
json_values = st.recursive(json_leaves, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=4), inner, max_size=3)), max_leaves=8)
json_objects = st.dictionaries(st.text(max_size=4), json_values, max_size=4)

TIMESTAMP_SECONDS = st.integers(-62135596800, 253402300799)
NANOS = st.one_of(st.just(0), st.integers(1, 999) .map(lambda n: n * 1000000), st.integers(0, 999999999))


@st.composite
def durations(draw):
    seconds = draw(st.integers(-315576000000, 315576000000))
    nanos = draw(NANOS)
    if seconds < 0 or (seconds == 0 and draw(st.booleans())):
        nanos = -nanos
    return seconds, nanos


@st.composite
def events(draw):
    """Event fields as (quelta builder, Google setter) pairs of one drawn value."""
    fields = {}
    if draw(st.booleans()):
        fields["at"] = ("Timestamp", draw(TIMESTAMP_SECONDS), draw(NANOS))
    if draw(st.booleans()):
        fields["took"] = ("Duration", *draw(durations()))
    if draw(st.booleans()):
        fields["mask"] = draw(st.lists(paths(), max_size=3))
    if draw(st.booleans()):
        fields["meta"] = draw(json_objects)
    if draw(st.booleans()):
        fields["value"] = draw(json_values)
    if draw(st.booleans()):
        fields["list"] = draw(st.lists(json_values, max_size=3))
    if draw(st.booleans()):
        fields["extra"] = draw(st.dictionaries(st.text(max_size=3), json_values, max_size=3))
    if draw(st.booleans()):
        fields["history"] = draw(st.lists(st.tuples(TIMESTAMP_SECONDS, NANOS), max_size=2))
    for name, strategy in (("count", st.integers(-2**31, 2**31 - 1)), ("label", st.text(max_size=5)),
                           ("flag", st.booleans()), ("blob", st.binary(max_size=5))):
        if draw(st.booleans()):
            fields[name] = draw(strategy)
    if draw(st.booleans()):
        fields["detail"] = draw(st.one_of(
            st.tuples(st.just("Duration"), durations()),
            st.tuples(st.just("Scalars"), st.integers(-2**63, 2**63 - 1), st.text(max_size=4)),
            st.tuples(st.just("Struct"), json_objects)))
    return fields


def build_event(schema, pb, fields):
    q, g = {}, pb["quelta.test.wkt.Event"]()
    for name, v in fields.items():
        if name not in ("history", "extra"):
            getattr(g, name).SetInParent()  # set, also when left empty
        if name in ("at", "took"):
            kind, seconds, nanos = v
            q[name] = schema[G + kind](seconds=seconds, nanos=nanos)
            getattr(g, name).seconds, getattr(g, name).nanos = seconds, nanos
        elif name == "mask":
            q[name] = schema[G + "FieldMask"](paths=list(v))
            g.mask.paths.extend(v)
        elif name == "meta":
            q[name] = struct_of(schema, v)
            g.meta.update(v)
        elif name == "value":
            q[name] = value_of(schema, v)
            pb_value(g.value, v)
        elif name == "list":
            q[name] = list_of(schema, v)
            g.list.extend(v)
        elif name == "extra":
            q[name] = {k: value_of(schema, x) for k, x in v.items()}
            for k, x in v.items():
                pb_value(g.extra[k], x)
        elif name == "history":
            q[name] = [schema[G + "Timestamp"](seconds=s, nanos=n) for s, n in v]
            for s, n in v:
                g.history.add(seconds=s, nanos=n)
        elif name == "detail":
            payload, gpayload = detail_payload(schema, pb, v)
            q[name] = any_of(schema, payload)
            g.detail.Pack(gpayload)
        else:
            q[name] = schema[G + type(getattr(g, name)).__name__](value=v)
            getattr(g, name).value = v
    return schema["quelta.test.wkt.Event"](**q), g


def pb_value(target, x):
    holder = type(target.struct_value)()
    holder.update({"x": x})
    target.CopyFrom(holder.fields["x"])


def detail_payload(schema, pb, v):
    kind = v[0]
    if kind == "Duration":
        seconds, nanos = v[1]
        return schema[G + "Duration"](seconds=seconds, nanos=nanos), pb[G + "Duration"](seconds=seconds, nanos=nanos)
    if kind == "Scalars":
        return (schema["quelta.test.p3.Scalars"](f_int64=v[1], f_string=v[2]),
                pb["quelta.test.p3.Scalars"](f_int64=v[1], f_string=v[2]))
    g = pb[G + "Struct"]()
    g.update(v[1])
    return struct_of(schema, v[1]), g
