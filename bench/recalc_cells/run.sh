#!/bin/sh
# Builds the 100,000-formula workbook and times recalc_cells beside LibreOffice headless.
#   bench/recalc_cells/run.sh BUILD_DIR
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/../formula_eval/make_model.py" "$work"
bench="$build/bench/recalc_cells/recalc_cells_bench"
office="/usr/bin/soffice --headless --norestore -env:UserInstallation=file://$work/profile --convert-to xlsx --outdir $work/out"
echo "== cold request beside LibreOffice converting the model"
farm-bench -n 5 --timeout 600 --vs "$office $work/model.xlsx" -- "$bench" cold "$work/model.xlsx"
echo "== LibreOffice converting a one-cell workbook (its start-up)"
farm-bench -n 5 --timeout 300 -- $office "$work/one.xlsx"
echo "== cached requests with one edit"
"$bench" cached "$work/model.xlsx" 20
