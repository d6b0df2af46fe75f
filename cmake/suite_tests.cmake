# Run after a test executable is built (cmake -P): lists its tests and writes
# one ctest test per suite, each running that suite's tests in one process.
# A suite of more than PART_SIZE tests is split into parts of at most that
# many (its tests dealt out in turn, so a suite's slow tests, often written
# side by side, land in different parts): a long suite would otherwise run
# alone on one core at the end of the run.
#   EXE   the test executable
#   OUT   the file to write (add_test lines, and SUITES: their names)
# Beside OUT, OUT.members lists each test with the ctest test that runs it
# ("Suite.Test name" a line), so the normal build's times can be summed
# into each part's.
set(PART_SIZE 8)
execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(body "")
set(names "")
set(members "")
set(suite "")
set(tests "")

# Writes the ctest test(s) of `suite`, whose enabled tests are `tests`. A
# suite of disabled tests only is not written (the tests that spawn it as a
# child run it).
macro(flush_suite)
  list(LENGTH tests count)
  if(suite AND count GREATER 0)
    if(count LESS_EQUAL PART_SIZE)
      string(APPEND body "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
      string(APPEND names " [==[${suite}]==]")
      foreach(t IN LISTS tests)
        string(APPEND members "${suite}.${t} ${suite}\n")
      endforeach()
    else()
      math(EXPR parts "(${count} + ${PART_SIZE} - 1) / ${PART_SIZE}")
      math(EXPR last_part "${parts} - 1")
      foreach(p RANGE ${last_part})
        set(filter_${p} "")
      endforeach()
      set(i 0)
      foreach(t IN LISTS tests)
        math(EXPR p "${i} % ${parts}")
        math(EXPR n "${p} + 1")
        list(APPEND filter_${p} "${suite}.${t}")
        string(APPEND members "${suite}.${t} ${suite}/part${n}of${parts}\n")
        math(EXPR i "${i} + 1")
      endforeach()
      foreach(p RANGE ${last_part})
        math(EXPR n "${p} + 1")
        string(REPLACE ";" ":" filter "${filter_${p}}")
        string(APPEND body "add_test([==[${suite}/part${n}of${parts}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n")
        string(APPEND names " [==[${suite}/part${n}of${parts}]==]")
      endforeach()
    endif()
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(tests "")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    endif()
  elseif(line MATCHES "^  ([^ #]+)")
    # The name is kept first: a second MATCHES clears CMAKE_MATCH_1.
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      list(APPEND tests "${test}")
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE "${OUT}" "${body}set(SUITES${names})\n")
file(WRITE "${OUT}.members" "${members}")
