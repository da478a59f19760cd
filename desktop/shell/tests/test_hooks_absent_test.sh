#!/usr/bin/env bash
# The shipped program holds none of the shell's test hooks: no variable that replaces its page
# or records its events is named anywhere in its file. The test programs, built from the same
# entry and host with the hooks library, hold both, so the check looks where a hook would be.
# Usage: test_hooks_absent_test.sh PROGRAM TEST_PROGRAM...
set -uo pipefail

program="$1"
shift
failures=0
hooks=(LORQ_SHELL_TEST_PAGE_DIR LORQ_SHELL_TEST_EVENTS)

for hook in "${hooks[@]}"; do
  if grep -qaF "$hook" "$program"; then
    echo "FAIL: $(basename "$program") names $hook"
    failures=$((failures + 1))
  fi
  for test_program in "$@"; do
    if ! grep -qaF "$hook" "$test_program"; then
      echo "FAIL: $(basename "$test_program") does not name $hook"
      failures=$((failures + 1))
    fi
  done
done

[ "$failures" -eq 0 ] && echo "test hooks absent from $(basename "$program")"
exit $((failures > 0))
