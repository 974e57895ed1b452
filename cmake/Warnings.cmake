# The warning set of the tree, one reason per line. PKT_SM_WERROR turns them
# into errors; every preset sets it, so CI fails on the first new warning.
set(PKT_SM_WARNINGS
  -Wall
  -Wextra
  -Wpedantic
  -Wconversion          # silent narrowing is how a length loses its top bits
  -Wsign-conversion     # sizes are size_t; a negative int must never become one
  -Wshadow
  -Wcast-qual           # const input bytes stay const
  -Wformat=2
  -Wundef
  -Wmissing-declarations  # every non-static function is declared in its header
  -Wvla
)
set(PKT_SM_TEST_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)

if(PKT_SM_WERROR)
  list(APPEND PKT_SM_WARNINGS -Werror)
  list(APPEND PKT_SM_TEST_WARNINGS -Werror)
endif()
