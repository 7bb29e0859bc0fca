# Generates the White_Space set and the full lower-case mapping as C++ tables from the Unicode
# Character Database: PropList.txt, UnicodeData.txt and SpecialCasing.txt, in that order.
function hex(s,   i, v, d) {
  v = 0; s = toupper(s)
  for (i = 1; i <= length(s); i++) { d = index("0123456789ABCDEF", substr(s, i, 1)) - 1; v = v * 16 + d }
  return v
}
BEGIN { FS = ";"; nws = 0; nl = 0 }
FILENAME ~ /PropList/ {
  line = $0; sub(/#.*/, "", line)
  if (line ~ /; *White_Space *$/) {
    split(line, f, ";"); r = f[1]; gsub(/ /, "", r)
    n = split(r, ab, /\.\./)
    ws_lo[nws] = ab[1]; ws_hi[nws] = (n == 2 ? ab[2] : ab[1]); nws++
  }
  next
}
FILENAME ~ /UnicodeData/ {
  if ($14 != "") { lower[$1] = $14; order[nl++] = $1 }
  next
}
FILENAME ~ /SpecialCasing/ {
  line = $0; sub(/#.*/, "", line)
  n = split(line, f, ";")
  if (n < 5) next
  cond = f[5]; gsub(/ /, "", cond)
  if (cond != "") next
  cp = f[1]; gsub(/ /, "", cp)
  lo = f[2]; sub(/^ +/, "", lo); sub(/ +$/, "", lo)
  if (lo == cp) { if (cp in lower) delete lower[cp]; next }
  if (!(cp in lower)) order[nl++] = cp
  lower[cp] = lo
  next
}
END {
  print "// Generated from the Unicode Character Database. Do not edit."
  print "#include <cstdint>"
  print "namespace qv::unicode_tables {"
  print "extern const char32_t kWhiteSpace[][2] = {"
  for (i = 0; i < nws; i++) printf "  {0x%s, 0x%s},\n", ws_lo[i], ws_hi[i]
  print "};"
  printf "extern const unsigned kWhiteSpaceCount = %d;\n", nws
  # Sort the mapped code points numerically.
  m = 0
  for (i = 0; i < nl; i++) { c = order[i]; if ((c in lower) && !(c in seen)) { seen[c] = 1; keys[m++] = c } }
  for (i = 1; i < m; i++) { k = keys[i]; v = hex(k); j = i - 1
    while (j >= 0 && hex(keys[j]) > v) { keys[j + 1] = keys[j]; j-- } keys[j + 1] = k }
  print "extern const char32_t kLower[][4] = {"
  for (i = 0; i < m; i++) {
    c = keys[i]; n = split(lower[c], parts, / +/)
    printf "  {0x%s", c
    for (k = 1; k <= 3; k++) printf ", 0x%s", (k <= n ? parts[k] : "0")
    print "},"
  }
  print "};"
  printf "extern const unsigned kLowerCount = %d;\n", m
  print "}  // namespace qv::unicode_tables"
}
