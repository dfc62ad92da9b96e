"""The ctypes records and constants match the C header."""

import ctypes
import os
import subprocess
import unittest

from can_tavro import _native as native


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = os.environ.get("TAVRO_LAYOUT")
        if not program:
            raise unittest.SkipTest("TAVRO_LAYOUT is not set")
        cls.lines = [l.split() for l in subprocess.run(
            [program], check=True, capture_output=True, text=True, timeout=30).stdout.splitlines()]

    def test_records(self):
        records = {r.__name__: r for r in native.RECORDS}
        seen = set()
        for kind, *rest in self.lines:
            if kind == "record":
                name, size, align = rest
                with self.subTest(record=name):
                    self.assertIn(name, records)
                    self.assertEqual(ctypes.sizeof(records[name]), int(size))
                    self.assertEqual(ctypes.alignment(records[name]), int(align))
                    seen.add(name)
            elif kind == "field":
                record, field, offset, size = rest
                with self.subTest(record=record, field=field):
                    desc = getattr(records[record], field)
                    self.assertEqual((desc.offset, desc.size), (int(offset), int(size)))
        self.assertEqual(seen, set(records))
        # Every ctypes field is one the header has.
        header_fields = {(r, f) for kind, r, f, *_ in (l for l in self.lines if l[0] == "field")}
        for rec in native.RECORDS:
            for f, *_ in rec._fields_:
                self.assertIn((rec.__name__, f), header_fields)

    def test_constants(self):
        consts = [rest for kind, *rest in self.lines if kind == "const"]
        self.assertTrue(consts)
        for name, value in consts:
            with self.subTest(constant=name):
                self.assertEqual(getattr(native, name), int(value))


if __name__ == "__main__":
    unittest.main()
