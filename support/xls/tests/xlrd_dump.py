#!/usr/bin/python3
"""Prints every cell of a spreadsheet as python3-xlrd reads it, one line per cell:

    S <sheet> <nrows> <ncols>          for each worksheet
    N <sheet> <row> <col> <float>      number (repr, exact)
    T <sheet> <row> <col> <utf-8 hex>  text (empty texts as '-')
    B <sheet> <row> <col>              boolean or error cell
Empty and blank cells are left out.
"""
import sys

import xlrd


def main(path):
    book = xlrd.open_workbook(path)
    for si, sheet in enumerate(book.sheets()):
        print('S', si, sheet.nrows, sheet.ncols)
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                cell = sheet.cell(r, c)
                if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                    print('N', si, r, c, repr(float(cell.value)))
                elif cell.ctype == xlrd.XL_CELL_TEXT:
                    print('T', si, r, c, cell.value.encode('utf-8').hex() or '-')
                elif cell.ctype in (xlrd.XL_CELL_BOOLEAN, xlrd.XL_CELL_ERROR):
                    print('B', si, r, c)


if __name__ == '__main__':
    main(sys.argv[1])
