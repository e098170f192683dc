#!/usr/bin/python3
"""Writes xlsxwriter.xlsx, the small workbook of a real writer that the
workbook tests read. Run with Debian's python3 (python3-xlsxwriter).

libreoffice.xlsx is the same workbook saved again by LibreOffice Calc 7.4:
  soffice --headless --convert-to xlsx:"Calc MS Excel 2007 XML" xlsxwriter.xlsx
"""
import datetime as dt
import os
import sys

import xlsxwriter

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xlsxwriter.xlsx")
wb = xlsxwriter.Workbook(out)
ws = wb.add_worksheet("Людей")
wb.add_worksheet("Second")
date = wb.add_format({"num_format": "dd.mm.yyyy"})
stamp = wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
clock = wb.add_format({"num_format": "h:mm"})
money = wb.add_format({"num_format": "#,##0.00"})
short = wb.add_format({"num_format": 14})
bold = wb.add_format({"bold": True})
ws.write_row(0, 0, ["name", "when", "stamp", "clock", "amount", "flag", "formula", "short"])
ws.write_string(1, 0, "Ёжик")
ws.write_datetime(1, 1, dt.datetime(2024, 1, 15), date)
ws.write_datetime(1, 2, dt.datetime(2024, 1, 15, 10, 20, 30), stamp)
ws.write_number(1, 3, 0.75, clock)
ws.write_number(1, 4, 1234.5, money)
ws.write_boolean(1, 5, True)
ws.write_formula(1, 6, "=E2*2", None, 2469)
ws.write_datetime(1, 7, dt.datetime(2024, 1, 15), short)
ws.write_rich_string(3, 0, "plain ", bold, "bold", " tail")
ws.write_number(3, 2, 42)
wb.close()
print(out, os.path.getsize(out), file=sys.stderr)
