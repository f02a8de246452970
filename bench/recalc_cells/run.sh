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
hyperfine -N --output=pipe --warmup 1 --runs 5 "$bench cold $work/model.xlsx" "$office $work/model.xlsx"
echo "== LibreOffice converting a one-cell workbook (its start-up)"
hyperfine -N --output=pipe --warmup 1 --runs 5 "$office $work/one.xlsx"
echo "== cached requests with one edit"
"$bench" cached "$work/model.xlsx" 20
