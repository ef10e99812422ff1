"""A short tour of what quelta's native accelerator does.

Run with `make demo`.
"""

import copy
import sys
import threading

import _quelta_ext
from quelta import _descriptors as d
from quelta import make_classes
from quelta._descriptors import Presence, ScalarType as S


def build_types():
    file = d.DescFile(name="demo/shop.proto")
    status = d.DescEnum(
        type_name="demo.Status",
        values=[d.DescEnumValue(name="PENDING", number=0), d.DescEnumValue(name="SHIPPED", number=1)],
        file=file,
    )
    item = d.DescMessage(type_name="demo.Item", file=file, fields=[
        d.DescField(number=1, name="sku", value=d.DescFieldValueScalar(scalar=S.STRING)),
        d.DescField(number=2, name="quantity", value=d.DescFieldValueScalar(scalar=S.UINT32)),
    ])
    payment = d.DescOneof(name="payment", local_name="payment")
    order = d.DescMessage(type_name="demo.Order", file=file, fields=[
        d.DescField(number=1, name="id", value=d.DescFieldValueScalar(scalar=S.INT64)),
        d.DescField(number=2, name="note", value=d.DescFieldValueScalar(scalar=S.STRING),
                    presence=Presence.EXPLICIT),
        d.DescField(number=3, name="status", value=d.DescFieldValueEnum(enum=status)),
        d.DescField(number=4, name="items", value=d.DescFieldValueList(element=item)),
        d.DescField(number=5, name="tags", value=d.DescFieldValueMap(key=S.STRING, value=S.STRING)),
        d.DescField(number=6, name="card", value=d.DescFieldValueScalar(scalar=S.STRING, oneof=payment),
                    presence=Presence.EXPLICIT),
        d.DescField(number=7, name="voucher", value=d.DescFieldValueScalar(scalar=S.STRING, oneof=payment),
                    presence=Presence.EXPLICIT),
    ])
    classes = make_classes([status], [item, order], module="demo")
    return classes["demo.Status"], classes["demo.Item"], classes["demo.Order"]


def main():
    print(f"Python {sys.version.split()[0]}", end="")
    if hasattr(sys, "_is_gil_enabled"):
        print(f", GIL {'enabled' if sys._is_gil_enabled() else 'disabled'}", end="")
    print(f"; _quelta_ext exports {_quelta_ext.__all__}")

    Status, Item, Order = build_types()
    print(f"Order's first base is {Order.__mro__[1].__name__}; prepared: {type(Order._ext_marshaler).__name__}")

    order = Order(id=7, items=[Item(sku="apple", quantity=3)], tags={"gift": "yes"},
                  payment=_quelta_ext.Oneof("card", "4111-1111"))
    print("constructed:", order)
    print("note present?", order.HasField("note"), "| after assignment:", end=" ")
    order.note = "leave at the door"
    print(order.HasField("note"), "| present field numbers:", order._present)

    clone = copy.deepcopy(order)
    print("deep copy equal:", clone == order, "| shares the item list:", clone.items is order.items)
    clone.items[0].quantity = 4
    print("after changing the copy, equal:", clone == order)

    more = Order(items=[Item(sku="pear", quantity=1)], tags={"gift": "no", "rush": "1"})
    order._merge_from(more, False)
    print("merged:", [i.sku for i in order.items], order.tags)

    wire = order.to_binary()
    back = Order.from_binary(wire)
    print(f"binary: {len(wire)} bytes {wire[:16].hex(' ')} ...; read back equal: {back == order}")
    extra = bytes.fromhex("a8 06 2a")  # field 101 = 42, from a newer schema
    kept = Order.from_binary(wire + extra)
    print("unknown field kept:", kept._unknown_fields, "| written back last:", kept.to_binary().endswith(extra))

    match order.payment:
        case _quelta_ext.Oneof("card", number):
            print("paid by card", number)

    # The same messages from many threads at once, without the GIL.
    def work():
        for _ in range(2000):
            c = copy.deepcopy(order)
            c.id += 1
            assert c != order
            assert Order.from_binary(c.to_binary()) == c

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("4 threads made 8000 deep copies, comparisons and binary round trips of one shared message")

    try:
        Order(identifier=1)
    except TypeError as e:
        print("error texts are exact:", e)


if __name__ == "__main__":
    main()
