# Sourced by the suites: what more than one of them does.

# The programs a suite runs that tools/setup installs (tools/packages/*.txt) are looked up before it
# starts, so that a machine without one is told which.
# missing_programs <program>...: prints the programs not on PATH, separated by spaces, and returns 1
# when there is any.
missing_programs() {
  local p missing=()
  for p in "$@"; do command -v "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "${missing[*]}"
  return 1
}

# node_test_counts <file>: "<passed> <failed>" from the closing lines of node --test's TAP report
# in the file, 0 for a count it lacks (a run that executed no test).
node_test_counts() {
  local pass fail
  pass=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$1" 2>/dev/null | tail -1)
  fail=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$1" 2>/dev/null | tail -1)
  echo "${pass:-0} ${fail:-0}"
}

# What a suite needs of the kernel or of the machine beyond the programs above (namespaces, user
# namespaces, a system bus, another account), which a chroot or a container may lack, is tried
# before the part that needs it; without it that part is skipped, said at once, and named in the
# suite's closing line: "<suite>: passed (<n> checks; skipped <part>: no user namespaces (...))".
suite_skipped=()
# lacks <facility> <command>...: runs a command that needs the facility, its output dropped. When
# it fails, prints "no <facility> (<its first line of errors>)" and returns 0; when it ran, prints
# nothing and returns 1.
lacks() {
  local facility=$1 err
  shift
  if err=$("$@" 2>&1 >/dev/null); then return 1; fi
  err=${err%%$'\n'*}
  echo "no $facility${err:+ ($err)}"
}
# skip_part <part> <why>: records that the suite's <part> did not run, and why.
skip_part() {
  suite_skipped+=("$1: $2")
  echo "SKIPPED $1: $2"
}
# skipped_note: "; skipped <part>: <why>, ..." for the closing line, or nothing when all ran.
skipped_note() {
  [ ${#suite_skipped[@]} -eq 0 ] && return 0
  local joined
  joined=$(printf '%s, ' "${suite_skipped[@]}")
  printf '; skipped %s' "${joined%, }"
}
# skip_suite <suite> <why>: the closing line of a suite none of whose checks can run here; exits 0.
skip_suite() {
  echo "$1: skipped ($2)"
  exit 0
}
