#!/usr/bin/env bash
# A computer whose locale writes numbers with a decimal comma reads the
# command line, writes and reads the parameter labels as one with a decimal
# point does: two clicks on "B++" show the same labels (B=5.5, then B=6,
# which needs the first label read back as 5.5) in both windows, and
# "--speed 0.5" makes the particles fly.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A decimal-comma locale: an installed one, or one made from the system's
# locale sources into a directory of the build (E2E_CACHE, kept for the
# next run: making one takes a while) or of this run.
comma_locale=""
for candidate in de_DE.UTF-8 de_DE.utf8 cs_CZ.UTF-8 cs_CZ.utf8; do
  if [ "$(LC_ALL="$candidate" locale decimal_point 2>/dev/null)" = "," ]; then
    comma_locale="$candidate"
    break
  fi
done
locale_dir="${E2E_CACHE:-$E2E_WORK}/locale"
has_comma() {
  [ "$(LOCPATH="$locale_dir" LC_ALL="$1" locale decimal_point 2>/dev/null)" = "," ]
}
if [ -z "$comma_locale" ] && command -v localedef >/dev/null; then
  mkdir -p "$locale_dir"
  for source in de_DE cs_CZ; do
    if has_comma "$source.UTF-8" ||
      { localedef -i "$source" -f UTF-8 "$locale_dir/$source.UTF-8" >/dev/null 2>&1 &&
        has_comma "$source.UTF-8"; }; then
      export LOCPATH="$locale_dir"
      comma_locale="$source.UTF-8"
      break
    fi
  done
fi
if [ -z "$comma_locale" ]; then
  echo "SKIPPED: no decimal-comma locale (de_DE or cs_CZ) is installed or can be made"
  exit 0
fi
echo "decimal-comma locale: $comma_locale${LOCPATH:+ from $LOCPATH}"

start_xvfb P
start_xvfb C
port_p="$(free_port)"
port_c="$(free_port)"
LC_ALL=C start_program P "$XDISPLAY_P" -l "$port_p" -particles 40 --speed 0.5
LC_ALL="$comma_locale" start_program C "$XDISPLAY_C" -l "$port_c" -particles 40 --speed 0.5
for name in P C; do
  wait_for_line "$name" "Waiting for other computers. Press SPACE to start." 30
  send_keys "$name" " "
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done
area_p="$(render_area "$XDISPLAY_P")" || fail "P shows no window"
area_c="$(render_area "$XDISPLAY_C")" || fail "C shows no window"

# The B value's region (row 4, column 1) in render-area pixels.
b_label="110x26+14+142"
label_drawn() {
  area_shot "$1" "$2" "$3" "$b_label"
  [ "$(colour_count "$3")" -gt 1 ]
}
label_changed() {
  area_shot "$1" "$2" "$3" "$b_label"
  ! same_image "$4" "$3"
}
for name in P C; do
  display_var="XDISPLAY_$name"
  area_var="area_${name,,}"
  retry_until 30 label_drawn "${!display_var}" "${!area_var}" "$E2E_WORK/$name-0.png" ||
    fail "$name shows no B label"
done
same_image "$E2E_WORK/P-0.png" "$E2E_WORK/C-0.png" || fail "the first B labels differ"
for click in 1 2; do
  for name in P C; do
    display_var="XDISPLAY_$name"
    area_var="area_${name,,}"
    # A tick reads the label back before the next click steps from it.
    sleep 0.5
    click_at "${!display_var}" "${!area_var}" 212 156   # "B++"
    retry_until 30 label_changed "${!display_var}" "${!area_var}" \
      "$E2E_WORK/$name-$click.png" "$E2E_WORK/$name-$((click - 1)).png" ||
      fail "B++ did not change the B label on $name"
  done
  same_image "$E2E_WORK/P-$click.png" "$E2E_WORK/C-$click.png" ||
    fail "after $click click(s) on B++ the B labels differ"
done

# --speed 0.5 was read as a half: the particles fly.
area_shot "$XDISPLAY_C" "$area_c" "$E2E_WORK/C-fly-1.png"
flying() {
  area_shot "$XDISPLAY_C" "$area_c" "$E2E_WORK/C-fly-2.png"
  ! same_image "$E2E_WORK/C-fly-1.png" "$E2E_WORK/C-fly-2.png"
}
retry_until 30 flying || fail "C's particles do not fly"

end_in_order P C
echo "comma locale test passed"
