#!/usr/bin/env bash
# The README checker catches what it is for: a fixture README with one fault
# of each kind is refused with a line per fault, and the same README with the
# faults mended passes. Run with VELOTRIX set to the program.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velotrix-readme.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/root/scripts" "$work/root/docs"
touch "$work/root/scripts/run.sh" "$work/root/docs/guide.md" "$work/root/docs/picture.png"

# Each fault sits where a reader would meet it: a code block, a command in
# inline code, an option alone in inline code, a script, a link, a picture.
cat >"$work/faulty.md" <<'EOF'
# Fixture

![picture](docs/missing.png)

```sh
scripts/run.sh -l 2000 -particle 5      # a mistyped option
velotrix --listen 2000 | tee log        # a double-dash one
cmake -S . -B build -DNOT_VELOTRIX=ON   # another program's options are not checked
```

```text
velotrix --not-shell-code
```

Run `velotrix --graphs` or pass `--no-such-option`; see [the guide](docs/gone.md#part).
Then `scripts/nowhere.sh`.
EOF

sed -e 's/-particle 5/-particles 5/; s/--listen 2000/-l 2000/; s/--graphs/-graphs/' \
  -e 's/--no-such-option/--observe/; s#docs/gone.md#docs/guide.md#; s#docs/missing.png#docs/picture.png#' \
  -e 's#scripts/nowhere.sh#scripts/run.sh#' "$work/faulty.md" >"$work/mended.md"

set +e
bash "$here/readme_check.sh" "$work/faulty.md" "$VELOTRIX" "$work/root" >"$work/faulty.out" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "the faulty README passed: $(cat "$work/faulty.out")"

# One line per fault, naming it; nothing for the text block or cmake.
expected=(
  'option -particle is not in velotrix --help'
  'option --listen is not in velotrix --help'
  'option --graphs is not in velotrix --help'
  'option --no-such-option is not in velotrix --help'
  'scripts/nowhere.sh does not exist'
  'link to docs/gone.md, which does not exist'
  'link to docs/missing.png, which does not exist'
)
for line in "${expected[@]}"; do
  grep -qF -- "$line" "$work/faulty.out" || fail "no line \"$line\" in: $(cat "$work/faulty.out")"
done
lines="$(grep -c '^README: ' "$work/faulty.out")"
[ "$lines" -eq "${#expected[@]}" ] || fail "expected ${#expected[@]} faults, got: $(cat "$work/faulty.out")"

bash "$here/readme_check.sh" "$work/mended.md" "$VELOTRIX" "$work/root" >"$work/mended.out" 2>&1 ||
  fail "the mended README was refused: $(cat "$work/mended.out")"

# A README with no velotrix command at all checks nothing, and says so.
printf '# Nothing\n\nNo commands here.\n' >"$work/empty.md"
if bash "$here/readme_check.sh" "$work/empty.md" "$VELOTRIX" "$work/root" >"$work/empty.out" 2>&1; then
  fail "a README without commands passed"
fi
grep -qF 'no velotrix options found' "$work/empty.out" || fail "$(cat "$work/empty.out")"
echo "ok"
