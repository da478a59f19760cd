# The build identity's commit and date, taken at configure time.
#
# The date is that of the sources, not of the configure: SOURCE_DATE_EPOCH when the
# environment sets it, else the committer date of HEAD; either outside 1970 to 9999 stops
# the configure, and so does a commit whose date git cannot read. A configure with nothing
# changed then gives the same header, which configure_file leaves untouched, so nothing
# that includes it is built again. Without git (a copy of the tree, or one unpacked inside
# another repository's working tree), the header already written keeps its date while the
# rest of it stays the same; a new one takes the time of the configure. A checkout of the
# tree's own (a .git in the source folder) that git refuses to read stops the configure
# with git's reason: it is no tree without git, and its commit cannot be known. So does one
# whose commit cannot be known otherwise, with the reason: its branch ref broken (as a file
# or in packed-refs), an orphan branch with no commit yet in a repository with commits, no
# git that runs, or git's working tree for it another folder. Only a repository with no
# commit at all (no ref) names none (0000000), as a tree without git.

# Git speaks for the tree only when the tree is its working tree's top: a tree unpacked
# inside another repository would otherwise take that repository's commit and date. Git
# finds the repository from the tree alone: each variable git counts as naming a
# repository's parts (GIT_DIR, GIT_WORK_TREE, GIT_OBJECT_DIRECTORY, GIT_COMMON_DIR and the
# rest `git rev-parse --local-env-vars` lists), as a git hook or a packaging script has them
# set, would make the configure read another repository's commit, or the tree's commit
# from another repository's objects. Git gives the list itself, so a later git's new ones
# count too; a git that cannot give it is not asked at all, which only a tree without a
# .git of its own can do without. A replace ref would give HEAD
# the content, and so the date, of another commit: git reads the objects as they are.
set(lorq_git "")
execute_process(
  COMMAND git rev-parse --local-env-vars
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  OUTPUT_VARIABLE lorq_git_local_vars
  ERROR_VARIABLE lorq_git_error
  RESULT_VARIABLE lorq_git_result)
if(lorq_git_result EQUAL 0)
  string(REGEX MATCHALL "[^\n]+" lorq_git_local_vars "${lorq_git_local_vars}")
  set(lorq_git "${CMAKE_COMMAND}" -E env)
  foreach(variable IN LISTS lorq_git_local_vars)
    string(STRIP "${variable}" variable)
    if(variable MATCHES "^GIT_[A-Z0-9_]+$")
      list(APPEND lorq_git "--unset=${variable}")
    endif()
  endforeach()
  list(APPEND lorq_git git --no-replace-objects)
endif()

# Stops the configure of a checkout git will not read: `error` is what git said.
function(lorq_refused_checkout error)
  string(REGEX REPLACE "[\r\n\t]+" " " error "${error}")
  string(STRIP "${error}" error)
  message(FATAL_ERROR "git refuses the checkout in ${CMAKE_SOURCE_DIR} (${error}); the build identity needs its "
                      "commit: make git accept the checkout, or build a copy of the tree without its .git")
endfunction()

# Stops the configure of a checkout whose commit cannot be known for another `reason`.
function(lorq_unread_checkout reason)
  message(FATAL_ERROR "the checkout in ${CMAKE_SOURCE_DIR} gives no commit (${reason}); the build identity needs "
                      "its commit: mend the checkout, or build a copy of the tree without its .git")
endfunction()

# A .git of the source folder itself (a folder, or a file naming one) makes the tree a
# checkout; without one, a repository git finds higher up, or fails to read, is another's.
# A checkout needs a git that runs (on PATH, and giving its list): without one its commit
# cannot be known.
set(lorq_own_checkout OFF)
if(EXISTS "${CMAKE_SOURCE_DIR}/.git" OR IS_SYMLINK "${CMAKE_SOURCE_DIR}/.git")
  set(lorq_own_checkout ON)
endif()
if(lorq_own_checkout AND lorq_git STREQUAL "")
  string(REGEX REPLACE "[\r\n\t]+" " " lorq_git_error "${lorq_git_error}")
  string(STRIP "${lorq_git_error}" lorq_git_error)
  if(lorq_git_result MATCHES "^[0-9]+$")
    set(lorq_git_result "exit code ${lorq_git_result}")
  endif()
  if(NOT lorq_git_error STREQUAL "")
    string(APPEND lorq_git_result ": ${lorq_git_error}")
  endif()
  lorq_unread_checkout("no working git: git rev-parse gave ${lorq_git_result}")
endif()
set(LORQ_GIT_COMMIT "0000000")
set(lorq_git_top "")
if(NOT lorq_git STREQUAL "")
  execute_process(
    COMMAND ${lorq_git} rev-parse --show-toplevel
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE lorq_git_top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE lorq_git_error
    RESULT_VARIABLE lorq_git_result)
  if(NOT lorq_git_result EQUAL 0)
    if(lorq_own_checkout)
      lorq_refused_checkout("${lorq_git_error}")
    endif()
    set(lorq_git_top "")
  endif()
endif()
if(NOT lorq_git_top STREQUAL "")
  file(REAL_PATH "${lorq_git_top}" lorq_git_top)
  file(REAL_PATH "${CMAKE_SOURCE_DIR}" lorq_source_top)
  # A checkout whose working tree git finds elsewhere (core.worktree) is not this tree.
  if(lorq_own_checkout AND NOT lorq_git_top STREQUAL lorq_source_top)
    lorq_unread_checkout("git takes ${lorq_git_top} for its working tree")
  endif()
  if(lorq_git_top STREQUAL lorq_source_top)
    execute_process(
      COMMAND ${lorq_git} rev-parse --short=7 --verify -q HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      OUTPUT_VARIABLE lorq_git_head
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE lorq_git_error
      RESULT_VARIABLE lorq_git_result)
    if(lorq_git_result EQUAL 0 AND NOT lorq_git_head STREQUAL "")
      set(LORQ_GIT_COMMIT "${lorq_git_head}")
    elseif(NOT lorq_git_error MATCHES "^[ \t\r\n]*$")
      lorq_refused_checkout("${lorq_git_error}")
    else()
      # Only a HEAD with no commit yet (a repository just made) names none: its branch is
      # nowhere. A branch ref holding no commit (garbage, nothing, a folder, a link to
      # itself) is a broken checkout.
      execute_process(
        COMMAND ${lorq_git} symbolic-ref --no-recurse HEAD
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE lorq_git_branch
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET
        RESULT_VARIABLE lorq_git_result)
      if(NOT lorq_git_result EQUAL 0 OR NOT lorq_git_branch MATCHES "^refs/heads/")
        lorq_unread_checkout("HEAD names no branch and no commit")
      endif()
      execute_process(
        COMMAND ${lorq_git} rev-parse --git-path "${lorq_git_branch}"
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE lorq_git_branch_file
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET
        RESULT_VARIABLE lorq_git_result)
      if(NOT lorq_git_result EQUAL 0 OR lorq_git_branch_file STREQUAL "")
        lorq_unread_checkout("the place of HEAD's branch ${lorq_git_branch} cannot be found")
      endif()
      get_filename_component(lorq_git_branch_file "${lorq_git_branch_file}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      if(EXISTS "${lorq_git_branch_file}" OR IS_SYMLINK "${lorq_git_branch_file}")
        lorq_unread_checkout("HEAD's branch ${lorq_git_branch} holds no commit")
      endif()
      # Nor is it in packed-refs: a line there that git cannot read (garbage) fails the
      # listing of every ref, and one git reads but cannot resolve lists the branch. Any
      # other ref means the repository has commits, and the branch is an orphan, whose
      # commit is yet to come; only a repository with no ref at all has none.
      execute_process(
        COMMAND ${lorq_git} for-each-ref "--format=%(refname)"
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE lorq_git_refs
        ERROR_VARIABLE lorq_git_error
        RESULT_VARIABLE lorq_git_result)
      if(NOT lorq_git_result EQUAL 0)
        string(REGEX REPLACE "[\r\n\t]+" " " lorq_git_error "${lorq_git_error}")
        string(STRIP "${lorq_git_error}" lorq_git_error)
        if(lorq_git_error STREQUAL "")
          set(lorq_git_error "git for-each-ref gave ${lorq_git_result}")
        endif()
        lorq_unread_checkout("HEAD's branch ${lorq_git_branch} holds no commit, and the refs cannot be read: ${lorq_git_error}")
      endif()
      string(REGEX MATCHALL "[^\n]+" lorq_git_refs "${lorq_git_refs}")
      if(lorq_git_branch IN_LIST lorq_git_refs)
        lorq_unread_checkout("HEAD's branch ${lorq_git_branch} holds no commit")
      endif()
      if(NOT lorq_git_refs STREQUAL "")
        string(CONCAT lorq_git_error "HEAD's branch ${lorq_git_branch} is an orphan branch, with no commit yet in "
               "a repository with commits; commit on it first")
        lorq_unread_checkout("${lorq_git_error}")
      endif()
    endif()
  endif()
endif()

# The date is written in RFC 3339 with a four-digit year, so an epoch counts only from 0
# (1970-01-01T00:00:00Z) to 253402300799 (9999-12-31T23:59:59Z); string(TIMESTAMP) would
# write an empty date before 1970 and a five-digit year after 9999. Refused, as CMake
# itself refuses a value that is no number, whether it came from SOURCE_DATE_EPOCH or from
# the commit: `what` says which, and `remedy` what to do about it.
function(lorq_check_source_epoch epoch what remedy)
  string(REGEX REPLACE "^0+([0-9])" "\\1" digits "${epoch}")
  string(LENGTH "${digits}" length)
  if(NOT epoch MATCHES "^[0-9]+$" OR length GREATER 12 OR digits GREATER 253402300799)
    message(FATAL_ERROR "${what} must be a whole number of seconds from 0 to 253402300799 "
                        "(a date from 1970 to 9999), not \"${epoch}\"${remedy}")
  endif()
endfunction()

set(lorq_source_epoch "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  lorq_check_source_epoch("$ENV{SOURCE_DATE_EPOCH}" "SOURCE_DATE_EPOCH" "")
  set(lorq_source_epoch "$ENV{SOURCE_DATE_EPOCH}")
elseif(NOT LORQ_GIT_COMMIT STREQUAL "0000000")
  execute_process(
    COMMAND ${lorq_git} log -1 --format=%ct HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE lorq_commit_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE lorq_git_error
    ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE lorq_git_result)
  # A commit whose date git cannot read (its object missing or damaged) leaves no date of
  # the sources: the configure's own time would pass for one without a word.
  if(NOT lorq_git_result EQUAL 0 OR lorq_commit_epoch STREQUAL "")
    string(REGEX REPLACE "[\r\n]+" "; " lorq_git_error "${lorq_git_error}")
    if(lorq_git_error STREQUAL "")
      set(lorq_git_error "git gave no date")
    endif()
    message(FATAL_ERROR "the committer date of HEAD (${LORQ_GIT_COMMIT}) cannot be read (${lorq_git_error}); "
                        "set SOURCE_DATE_EPOCH to the sources' date")
  endif()
  lorq_check_source_epoch("${lorq_commit_epoch}" "the committer date of HEAD (${LORQ_GIT_COMMIT})"
                          "; set SOURCE_DATE_EPOCH to the sources' date")
  set(lorq_source_epoch "${lorq_commit_epoch}")
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH in place of the current time.
set(lorq_epoch_before "$ENV{SOURCE_DATE_EPOCH}")
if(NOT lorq_source_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${lorq_source_epoch}")
endif()
string(TIMESTAMP LORQ_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
if(lorq_epoch_before STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${lorq_epoch_before}")
endif()
set(LORQ_BUILD_DATE_FROM_SOURCES OFF)
if(NOT lorq_source_epoch STREQUAL "")
  set(LORQ_BUILD_DATE_FROM_SOURCES ON)
endif()

# Writes the build identity's header from `template` to `header`: LORQ_GIT_COMMIT and
# LORQ_BUILD_DATE, the date kept from the header already there when it came from no source
# date and the commit is the same.
function(lorq_write_build_info template header)
  if(NOT LORQ_BUILD_DATE_FROM_SOURCES AND EXISTS "${header}")
    file(STRINGS "${header}" written_commit REGEX "^#define LORQ_BUILD_COMMIT ")
    file(STRINGS "${header}" written_date REGEX "^#define LORQ_BUILD_DATE \"[0-9T:Z-]+\"$")
    if(written_commit STREQUAL "#define LORQ_BUILD_COMMIT \"${LORQ_GIT_COMMIT}\""
       AND written_date MATCHES "\"([0-9T:Z-]+)\"")
      set(LORQ_BUILD_DATE "${CMAKE_MATCH_1}")
    endif()
  endif()
  configure_file("${template}" "${header}" @ONLY)
endfunction()
