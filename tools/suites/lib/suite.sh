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
