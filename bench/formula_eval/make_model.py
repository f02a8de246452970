# Writes the recalculation model with openpyxl (model.xlsx), a one-cell workbook (one.xlsx) for
# LibreOffice's start-up, and the model's cells as JSON lines (cells.jsonl) for the engine.
import json, random, sys
from openpyxl import Workbook

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 12500
random.seed(7)
wb = Workbook()
model = wb.active
model.title = "Model"
lookup = wb.create_sheet("Lookup")
cells = []

def put(ws, r, c, v):
    ws.cell(row=r, column=c, value=v)
    kind = "f" if isinstance(v, str) and v.startswith("=") else ("s" if isinstance(v, str) else "n")
    cells.append([ws.title, r - 1, c - 1, kind, v[1:] if kind == "f" else v])

for r in range(1, 1001):
    put(lookup, r, 1, r)
    put(lookup, r, 2, round(random.uniform(1, 100), 2))
    put(lookup, r, 3, "cat%d" % (r % 7))
for r in range(2, rows + 2):
    put(model, r, 1, r - 1)
    put(model, r, 2, random.randint(1, 100))
    put(model, r, 3, 44927 + random.randint(0, 1500))
    put(model, r, 4, random.randint(1, 1000))
    put(model, r, 5, "=B%d*1.2+A%d" % (r, r))
    put(model, r, 6, "=IF(E%d>50,ROUND(E%d/3,2),E%d-1)" % (r, r, r))
    put(model, r, 7, '=SUMIFS(Lookup!$B$1:$B$1000,Lookup!$C$1:$C$1000,"cat"&MOD(A%d,7))' % r)
    put(model, r, 8, "=H%d+F%d" % (r - 1, r) if r > 2 else "=F%d" % r)
    put(model, r, 9, "=VLOOKUP(D%d,Lookup!$A$1:$C$1000,2,FALSE)" % r)
    put(model, r, 10, "=INDEX(Lookup!$C$1:$C$1000,MATCH(D%d,Lookup!$A$1:$A$1000,0))" % r)
    put(model, r, 11, "=YEAR(C%d)+MONTH(EDATE(C%d,1))" % (r, r))
    put(model, r, 12, "=E%d*F%d-I%d" % (r, r, r))
wb.save(out + "/model.xlsx")
one = Workbook()
one.active["A1"] = 1
one.save(out + "/one.xlsx")
with open(out + "/cells.jsonl", "w") as f:
    for c in cells:
        f.write(json.dumps(c) + "\n")
