# cmake -DSOURCE=<tree> -DOUT=<folder> -DNINJA=<ninja> -P reconfigure_test.cmake
#
# A configure of the tree with nothing changed leaves every file it generated as it was, so
# the next build has nothing to do; and the build date says when the sources were made. The
# tree is configured in folders of this test's own (never the build folder running it), in
# these settings: a git checkout, the same with GIT_OBJECT_DIRECTORY or GIT_COMMON_DIR naming
# another repository's, a checkout whose HEAD a replace ref maps to a commit of another date,
# SOURCE_DATE_EPOCH set (to its first and last dates too), no git at all, the same with
# GIT_DIR naming another repository, the tree unpacked inside another repository's working
# tree (and, run as root, inside one git refuses for its owner), and a repository of the
# tree's own with no commit yet. A SOURCE_DATE_EPOCH, or a committer date of HEAD, that gives
# no RFC 3339 date stops the configure, as a commit whose date git cannot read does, and as
# a checkout git refuses does: one owned by another user (run as root) or a .git file naming
# a folder that is not there; so does a checkout whose commit cannot be known otherwise: its
# branch ref broken (as a file, or its line in packed-refs), an orphan branch in a
# repository with commits, no git that runs, or its working tree set elsewhere.

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/expect-in-file.cmake")

set(header components/router_contract/generated/build_info_generated.hpp)
# The object that holds the build identity; it includes the header.
set(built components/router_contract/CMakeFiles/lorq_contract.dir/src/build_identity.cpp.o)
# CMake's and Ninja's own records, which every configure writes again.
set(bookkeeping CMakeCache.txt build.ninja rules.ninja compile_commands.json cmake.check_cache cmake.verify_globs
    TargetDirectories.txt .ninja_log .ninja_deps)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# `environment` is a list of cmake -E env arguments.
function(configure folder environment source)
  run("configure of ${folder}" "${CMAKE_COMMAND}" -E env ${environment} "${CMAKE_COMMAND}" -S "${source}"
      -B "${folder}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}" -DCMAKE_BUILD_TYPE=Debug -DLORQ_PCH=OFF -DLORQ_UNITY=OFF)
endfunction()

# A configure that must stop, saying what matches `says`, and write no build identity.
function(refused_configure what folder environment source says)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${environment} "${CMAKE_COMMAND}" -S "${source}" -B "${folder}" -G Ninja
            "-DCMAKE_MAKE_PROGRAM=${NINJA}" -DCMAKE_BUILD_TYPE=Debug -DLORQ_PCH=OFF -DLORQ_UNITY=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  if(result EQUAL 0 OR NOT output MATCHES "${says}")
    message(FATAL_ERROR "${what}: the configure gave ${result}:\n${output}")
  endif()
  if(EXISTS "${folder}/${header}")
    message(FATAL_ERROR "${what}: a build identity was written")
  endif()
endfunction()

# `text` as a regular expression that matches only itself.
function(regex_quote text out)
  string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Every file of the folder that is not bookkeeping, each with its modification time.
function(file_times folder out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${folder}" "${folder}/*")
  set(times)
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    if(NOT name IN_LIST bookkeeping)
      file(TIMESTAMP "${folder}/${file}" time "%s" UTC)
      list(APPEND times "${file}@${time}")
    endif()
  endforeach()
  set(${out} "${times}" PARENT_SCOPE)
endfunction()

function(build_date folder out)
  file(STRINGS "${folder}/${header}" line REGEX "^#define LORQ_BUILD_DATE ")
  if(NOT line MATCHES "\"([0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+Z)\"$")
    message(FATAL_ERROR "${header} holds no build date in RFC 3339 UTC form: ${line}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Git as the configure runs it: from the folder alone, without any of the variables git
# lists as naming a repository's parts, whatever the environment of the test names.
run("git rev-parse --local-env-vars" git rev-parse --local-env-vars)
string(REGEX MATCHALL "[^\n]+" local_variables "${output}")
list(TRANSFORM local_variables PREPEND --unset=)
set(git "${CMAKE_COMMAND}" -E env ${local_variables} git --no-replace-objects)
set(identity -c user.name=test -c user.email=test@example.invalid)

function(build_commit folder out)
  file(STRINGS "${folder}/${header}" line REGEX "^#define LORQ_BUILD_COMMIT ")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The committer date of HEAD as git itself writes it in UTC.
run("git" "${CMAKE_COMMAND}" -E env TZ=UTC0 ${git} -C "${SOURCE}" log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ
    --format=%cd HEAD)
string(STRIP "${output}" commit_date)

# Each case: the environment of its configures, the build date it must give ("" for any) and
# the tree it configures (the source unless named).
set(cases git git_object_directory_elsewhere git_common_dir_elsewhere replaced_head source_date_epoch first_date
          last_date no_git git_dir_elsewhere inside_another_repository)
set(env_git --unset=SOURCE_DATE_EPOCH)
set(date_git "${commit_date}")
# The checkout configured with the variables that name where a repository keeps its objects,
# or its refs and the rest it shares between working trees, naming another repository's (as
# a hook run from that repository, or a script that set them for its own git calls, has
# them): the commit and its date are still the checkout's own.
set(outer "${OUT}/outer-repository")
set(env_git_object_directory_elsewhere --unset=SOURCE_DATE_EPOCH "GIT_OBJECT_DIRECTORY=${outer}/.git/objects")
set(date_git_object_directory_elsewhere "${commit_date}")
set(env_git_common_dir_elsewhere --unset=SOURCE_DATE_EPOCH "GIT_COMMON_DIR=${outer}/.git")
set(date_git_common_dir_elsewhere "${commit_date}")
# A checkout of the tree's own whose HEAD a replace ref maps to a commit made on another day:
# the date is HEAD's own.
set(replaced "${OUT}/replaced-head")
set(env_replaced_head --unset=SOURCE_DATE_EPOCH)
set(date_replaced_head 2003-04-05T06:07:08Z)
set(source_replaced_head "${replaced}")
set(env_source_date_epoch SOURCE_DATE_EPOCH=1700000000)
set(date_source_date_epoch 2023-11-14T22:13:20Z)
set(env_first_date SOURCE_DATE_EPOCH=0)
set(date_first_date 1970-01-01T00:00:00Z)
set(env_last_date SOURCE_DATE_EPOCH=253402300799)
set(date_last_date 9999-12-31T23:59:59Z)
# A copy of the tree from a source archive, in no repository: git looks no higher than this
# test's folder (the build folder may lie inside a checkout).
set(copy "${OUT}/copy")
set(env_no_git --unset=SOURCE_DATE_EPOCH "GIT_CEILING_DIRECTORIES=${OUT}")
set(date_no_git "")
set(source_no_git "${copy}")
# The same copy configured with GIT_DIR naming another repository (as a git hook or a
# packaging script run from one has it): still a tree without git.
set(env_git_dir_elsewhere --unset=SOURCE_DATE_EPOCH "GIT_CEILING_DIRECTORIES=${OUT}" "GIT_DIR=${outer}/.git")
set(date_git_dir_elsewhere "")
set(source_git_dir_elsewhere "${copy}")
# The tree's files as a source archive holds them, unpacked into a folder of a repository
# whose own commit is not the tree's: it is a tree without git.
set(env_inside_another_repository --unset=SOURCE_DATE_EPOCH)
set(date_inside_another_repository "")
set(source_inside_another_repository "${outer}/unpacked")
# Git refuses a repository whose files another user owns ("dubious ownership"); only root
# can make one. Neither the system's nor the user's settings may declare it safe.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_root OFF)
if(uid STREQUAL "0")
  set(as_root ON)
else()
  message(NOTICE "not run as root: the checkouts another user owns are not checked")
endif()
set(foreign_owner 54321)
set(strict_git GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null)
# The tree unpacked inside such a repository is still a tree without git.
set(refused_outer "${OUT}/refused-outer-repository")
set(env_inside_refused_repository --unset=SOURCE_DATE_EPOCH ${strict_git})
set(date_inside_refused_repository "")
set(source_inside_refused_repository "${refused_outer}/unpacked")
if(as_root)
  list(APPEND cases inside_refused_repository)
endif()
# A repository of the tree's own just made, with no commit yet: it names none, and keeps the
# date of its first configure, as a tree without git does.
set(no_commit "${OUT}/no-commit")
set(env_no_commit --unset=SOURCE_DATE_EPOCH)
set(date_no_commit "")
set(source_no_commit "${no_commit}")
list(APPEND cases no_commit)

# A checkout of the tree's own that another user owns, and one whose .git file names a folder
# that is gone.
set(foreign "${OUT}/foreign-owner")
set(dangling "${OUT}/dangling-git-file")
# A repository of the tree's own whose HEAD was committed after 9999.
set(far_future "${OUT}/far-future-commit")
# A checkout of the tree's own whose branch ref, git or settings are broken in turn.
set(broken "${OUT}/broken-checkout")
# A repository of the tree's own whose HEAD names a commit that is not there (its object
# deleted): the commit is known, its date cannot be read.
set(lost_commit "${OUT}/lost-commit-object")

file(REMOVE_RECURSE "${OUT}")
set(unpacked "${outer}/unpacked" "${copy}" "${replaced}" "${dangling}" "${far_future}" "${lost_commit}" "${no_commit}"
             "${broken}")
if(as_root)
  list(APPEND unpacked "${refused_outer}/unpacked" "${foreign}")
endif()
file(MAKE_DIRECTORY ${unpacked})
run("git init" ${git} init -q "${outer}")
run("the outer commit" "${CMAKE_COMMAND}" -E env GIT_COMMITTER_DATE=2001-02-03T04:05:06Z
    GIT_AUTHOR_DATE=2001-02-03T04:05:06Z ${git} -C "${outer}" ${identity} commit -q --allow-empty -m outer)
run("git ls-files" ${git} -C "${SOURCE}" -c core.quotePath=false ls-files --cached --others --exclude-standard)
string(REPLACE "\n" ";" listed "${output}")
set(present)
foreach(file IN LISTS listed)
  if(EXISTS "${SOURCE}/${file}" AND NOT IS_DIRECTORY "${SOURCE}/${file}")
    list(APPEND present "${file}")
  endif()
endforeach()
list(JOIN present "\n" present)
file(WRITE "${OUT}/source-files.txt" "${present}\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT}/source.tar" "--files-from=${OUT}/source-files.txt"
                WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the source archive failed (${result}):\n${output}")
endif()
foreach(folder IN LISTS unpacked)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${OUT}/source.tar" WORKING_DIRECTORY "${folder}"
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "unpacking the source archive into ${folder} failed (${result}):\n${output}")
  endif()
endforeach()
# HEAD committed on one day, replaced by a commit of the same tree made ten years later.
run("git init" ${git} init -q "${replaced}")
run("the replaced commit" "${CMAKE_COMMAND}" -E env GIT_COMMITTER_DATE=2003-04-05T06:07:08Z
    GIT_AUTHOR_DATE=2003-04-05T06:07:08Z ${git} -C "${replaced}" ${identity} commit -q --allow-empty -m own)
run("the replacement" "${CMAKE_COMMAND}" -E env GIT_COMMITTER_DATE=2013-04-05T06:07:08Z
    GIT_AUTHOR_DATE=2013-04-05T06:07:08Z ${git} -C "${replaced}" ${identity} commit-tree "HEAD^{tree}" -m other)
string(STRIP "${output}" replacement)
run("git replace" ${git} -C "${replaced}" replace HEAD "${replacement}")
run("the replaced commit's name" ${git} -C "${replaced}" rev-parse --short=7 HEAD)
string(STRIP "${output}" replaced_short)
file(WRITE "${dangling}/.git" "gitdir: ${OUT}/gone-git-folder\n")
if(as_root)
  foreach(repository IN ITEMS "${refused_outer}" "${foreign}")
    run("git init" ${git} init -q "${repository}")
    run("a commit" ${git} -C "${repository}" ${identity} commit -q --allow-empty -m foreign)
    run("chown" chown -R "${foreign_owner}:${foreign_owner}" "${repository}/.git")
  endforeach()
endif()
run("git init" ${git} init -q "${far_future}")
run("the far future commit" "${CMAKE_COMMAND}" -E env "GIT_COMMITTER_DATE=@300000000000 +0000"
    "GIT_AUTHOR_DATE=@300000000000 +0000" ${git} -C "${far_future}" ${identity} commit -q --allow-empty -m future)
run("git init" ${git} init -q "${no_commit}")
run("git init" ${git} init -q "${broken}")
run("the checkout's commit" ${git} -C "${broken}" ${identity} commit -q --allow-empty -m own)
run("git init" ${git} init -q "${lost_commit}")
run("the lost commit" ${git} -C "${lost_commit}" ${identity} commit -q --allow-empty -m lost)
run("the lost commit's name" ${git} -C "${lost_commit}" rev-parse HEAD)
string(STRIP "${output}" lost_hash)
string(SUBSTRING "${lost_hash}" 0 2 lost_folder)
string(SUBSTRING "${lost_hash}" 2 -1 lost_file)
file(REMOVE "${lost_commit}/.git/objects/${lost_folder}/${lost_file}")

foreach(case IN LISTS cases)
  if(NOT DEFINED source_${case})
    set(source_${case} "${SOURCE}")
  endif()
  configure("${OUT}/${case}" "${env_${case}}" "${source_${case}}")
  build_date("${OUT}/${case}" date)
  if(NOT date_${case} STREQUAL "" AND NOT date STREQUAL date_${case})
    message(FATAL_ERROR "${case}: the build date is ${date}, not ${date_${case}}")
  endif()
  set(first_date_${case} "${date}")
  build_commit("${OUT}/${case}" first_commit_${case})
endforeach()
run("build" "${NINJA}" -C "${OUT}/git" ${built})
foreach(case IN LISTS cases)
  file_times("${OUT}/${case}" before_${case})
endforeach()

# A rewritten file then carries a later second.
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1)

foreach(case IN LISTS cases)
  configure("${OUT}/${case}" "${env_${case}}" "${source_${case}}")
  build_commit("${OUT}/${case}" commit)
  if(NOT commit STREQUAL first_commit_${case})
    message(FATAL_ERROR "${case}: a commit was made while the test ran (${first_commit_${case}}, then ${commit}); "
                        "run it again")
  endif()
  build_date("${OUT}/${case}" date)
  if(NOT date STREQUAL first_date_${case})
    message(FATAL_ERROR "${case}: the build date moved from ${first_date_${case}} to ${date}")
  endif()
  file_times("${OUT}/${case}" after)
  if(NOT after STREQUAL before_${case})
    set(changed ${after})
    list(REMOVE_ITEM changed ${before_${case}})
    message(FATAL_ERROR "${case}: the configure wrote again: ${changed}")
  endif()
endforeach()
foreach(case IN ITEMS git_object_directory_elsewhere git_common_dir_elsewhere)
  if(NOT first_commit_${case} STREQUAL first_commit_git)
    message(FATAL_ERROR "${case}: the build commit is ${first_commit_${case}}, not the checkout's ${first_commit_git}")
  endif()
endforeach()
expect("${OUT}/replaced_head/${header}" "LORQ_BUILD_COMMIT \"${replaced_short}\"")
set(without_git no_git git_dir_elsewhere inside_another_repository)
if(as_root)
  list(APPEND without_git inside_refused_repository)
endif()
foreach(case IN LISTS without_git ITEMS no_commit)
  expect("${OUT}/${case}/${header}" "LORQ_BUILD_COMMIT \"0000000\"")
  if(first_date_${case} STREQUAL "2001-02-03T04:05:06Z")
    message(FATAL_ERROR "${case}: the build date is the other repository's commit date")
  endif()
endforeach()

# A SOURCE_DATE_EPOCH that gives no RFC 3339 date with a four-digit year stops the configure,
# as one that is no number does, and writes no header.
set(refused -1 253402300800 99999999999999999999 soon +5)
foreach(epoch IN LISTS refused)
  list(FIND refused "${epoch}" index)
  refused_configure("SOURCE_DATE_EPOCH=${epoch}" "${OUT}/refused-${index}" "SOURCE_DATE_EPOCH=${epoch}" "${SOURCE}"
                    "SOURCE_DATE_EPOCH must be a whole number of seconds from 0 to 253402300799")
endforeach()

# A committer date after 9999 stops the configure too, and says how to give the date instead.
string(CONCAT says "the committer date of HEAD \\([0-9a-f]+\\) must be a whole number of seconds from 0 to "
       "253402300799 \\(a date from 1970 to 9999\\), not \"300000000000\"; set SOURCE_DATE_EPOCH")
refused_configure("a commit dated @300000000000" "${OUT}/far-future" --unset=SOURCE_DATE_EPOCH "${far_future}"
                  "${says}")
configure("${OUT}/far-future" SOURCE_DATE_EPOCH=1700000000 "${far_future}")
expect("${OUT}/far-future/${header}" "LORQ_BUILD_DATE \"2023-11-14T22:13:20Z\"")

# A commit whose date git cannot read stops the configure, saying why and how to give the
# date instead; with SOURCE_DATE_EPOCH the configure goes on.
string(SUBSTRING "${lost_hash}" 0 7 lost_short)
string(CONCAT says "the committer date of HEAD \\(${lost_short}\\) cannot be read \\([^)]+\\); "
       "set SOURCE_DATE_EPOCH to the sources' date")
refused_configure("a commit whose object is gone" "${OUT}/lost-commit" --unset=SOURCE_DATE_EPOCH "${lost_commit}" "${says}")
configure("${OUT}/lost-commit" SOURCE_DATE_EPOCH=1700000000 "${lost_commit}")
expect("${OUT}/lost-commit/${header}" "LORQ_BUILD_COMMIT \"${lost_short}\"")
expect("${OUT}/lost-commit/${header}" "LORQ_BUILD_DATE \"2023-11-14T22:13:20Z\"")

# A checkout git refuses stops the configure with git's reason, SOURCE_DATE_EPOCH or not: its
# commit cannot be known, and it is no tree without git.
regex_quote("${dangling}" dangling_pattern)
regex_quote("${OUT}/gone-git-folder" gone_pattern)
string(CONCAT says "git refuses the checkout in ${dangling_pattern} \\(fatal: not a git repository: ${gone_pattern}\\); "
       "the build identity needs its commit")
refused_configure("a .git file naming a folder that is gone" "${OUT}/dangling" --unset=SOURCE_DATE_EPOCH "${dangling}"
                  "${says}")
refused_configure("a .git file naming a folder that is gone, with SOURCE_DATE_EPOCH" "${OUT}/dangling-epoch"
                  SOURCE_DATE_EPOCH=1700000000 "${dangling}" "${says}")
if(as_root)
  regex_quote("${foreign}" foreign_pattern)
  string(CONCAT says "git refuses the checkout in ${foreign_pattern} \\(fatal: detected dubious ownership in "
         "repository at '[^']+'.*safe.directory.*\\); the build identity needs its commit")
  refused_configure("a checkout another user owns" "${OUT}/foreign" "--unset=SOURCE_DATE_EPOCH;${strict_git}" "${foreign}"
                    "${says}")
endif()

# A checkout whose commit cannot be known stops the configure with the reason, as one git
# refuses does. Its branch ref holding garbage, nothing, a folder or a link to itself:
run("the branch" ${git} -C "${broken}" symbolic-ref HEAD)
string(STRIP "${output}" branch)
run("the branch's commit" ${git} -C "${broken}" rev-parse HEAD)
string(STRIP "${output}" branch_commit)
run("the branch's file" ${git} -C "${broken}" rev-parse --path-format=absolute --git-path "${branch}")
string(STRIP "${output}" branch_file)
regex_quote("${broken}" broken_pattern)
regex_quote("${branch}" branch_pattern)
string(CONCAT says "the checkout in ${broken_pattern} gives no commit \\(HEAD's branch ${branch_pattern} holds no "
       "commit\\); the build identity needs its commit")
foreach(shape IN ITEMS garbage empty folder self)
  file(REMOVE_RECURSE "${branch_file}")
  if(shape STREQUAL "garbage")
    file(WRITE "${branch_file}" "not a commit\n")
  elseif(shape STREQUAL "empty")
    file(WRITE "${branch_file}" "")
  elseif(shape STREQUAL "folder")
    file(MAKE_DIRECTORY "${branch_file}")
  else()
    file(WRITE "${branch_file}" "ref: ${branch}\n")
  endif()
  refused_configure("a branch ref that is ${shape}" "${OUT}/broken-${shape}" --unset=SOURCE_DATE_EPOCH "${broken}"
                    "${says}")
endforeach()
refused_configure("a branch ref that is self, with SOURCE_DATE_EPOCH" "${OUT}/broken-self-epoch"
                  SOURCE_DATE_EPOCH=1700000000 "${broken}" "${says}")
file(REMOVE_RECURSE "${branch_file}")
# The branch in packed-refs alone, its line there garbage that git passes over when it
# resolves HEAD, but not when it lists the refs:
run("the packed refs' file" ${git} -C "${broken}" rev-parse --path-format=absolute --git-path packed-refs)
string(STRIP "${output}" packed_refs)
string(CONCAT says "the checkout in ${broken_pattern} gives no commit \\(HEAD's branch ${branch_pattern} holds no "
       "commit, and the refs cannot be read: [^)]*packed[^)]*\\); the build identity needs its commit")
set(row 0)
foreach(line IN ITEMS "${branch_commit}x ${branch}" "${branch_commit}  ${branch}")
  math(EXPR row "${row} + 1")
  file(WRITE "${packed_refs}" "# pack-refs with: peeled fully-peeled sorted \n${line}\n")
  refused_configure("a packed-refs line \"${line}\"" "${OUT}/broken-packed-${row}" --unset=SOURCE_DATE_EPOCH
                    "${broken}" "${says}")
endforeach()
file(REMOVE "${packed_refs}")
file(WRITE "${branch_file}" "${branch_commit}\n")
# An orphan branch, with no commit yet, in the repository that has one: said, not built
# as a repository with no commit at all.
run("the orphan branch" ${git} -C "${broken}" symbolic-ref HEAD refs/heads/orphan)
string(CONCAT says "the checkout in ${broken_pattern} gives no commit \\(HEAD's branch refs/heads/orphan is an "
       "orphan branch, with no commit yet in a repository with commits; commit on it first\\)")
refused_configure("an orphan branch" "${OUT}/orphan-branch" --unset=SOURCE_DATE_EPOCH "${broken}" "${says}")
refused_configure("an orphan branch, with SOURCE_DATE_EPOCH" "${OUT}/orphan-branch-epoch" SOURCE_DATE_EPOCH=1700000000
                  "${broken}" "${says}")
run("the branch again" ${git} -C "${broken}" symbolic-ref HEAD "${branch}")
# Its working tree set to another folder:
set(elsewhere "${OUT}/another-working-tree")
file(MAKE_DIRECTORY "${elsewhere}")
run("core.worktree" ${git} -C "${broken}" config core.worktree "${elsewhere}")
regex_quote("${elsewhere}" elsewhere_pattern)
string(CONCAT says "the checkout in ${broken_pattern} gives no commit \\(git takes ${elsewhere_pattern} for its "
       "working tree\\)")
refused_configure("a checkout whose working tree is elsewhere" "${OUT}/worktree-elsewhere" --unset=SOURCE_DATE_EPOCH
                  "${broken}" "${says}")
run("core.worktree" ${git} -C "${broken}" config --unset core.worktree)
# No git that runs: one that fails at once, and none on PATH (the folders of PATH as links,
# git's left out).
set(failing_git "${OUT}/failing-git")
file(WRITE "${failing_git}/git" "#!/bin/sh\necho 'git: cannot start' >&2\nexit 126\n")
file(CHMOD "${failing_git}/git" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
string(CONCAT says "the checkout in ${broken_pattern} gives no commit \\(no working git: git rev-parse gave exit "
       "code 126: git: cannot start\\)")
refused_configure("a git that fails" "${OUT}/failing-git-build" "--unset=SOURCE_DATE_EPOCH;PATH=${failing_git}:$ENV{PATH}"
                  "${broken}" "${says}")
set(no_git_path "${OUT}/path-without-git")
file(MAKE_DIRECTORY "${no_git_path}")
# A shell makes the links: names such as "[" do not keep to CMake's lists.
file(WRITE "${OUT}/path-without-git.sh" [=[
IFS=:
for folder in $PATH; do
  for program in "$folder"/*; do
    name="${program##*/}"
    [ "$name" = git ] || [ -e "$1/$name" ] || [ -L "$1/$name" ] || ln -s "$program" "$1/$name" || exit 1
  done
done
]=])
run("the folders of PATH without git" sh "${OUT}/path-without-git.sh" "${no_git_path}")
string(CONCAT says "the checkout in ${broken_pattern} gives no commit \\(no working git: git rev-parse gave [^)]+\\)")
refused_configure("no git on PATH" "${OUT}/no-git-on-path" "--unset=SOURCE_DATE_EPOCH;PATH=${no_git_path}" "${broken}"
                  "${says}")
# A tree without git of its own needs none: a copy configures without git on PATH too.
configure("${OUT}/copy-without-git-on-path"
          "--unset=SOURCE_DATE_EPOCH;PATH=${no_git_path};GIT_CEILING_DIRECTORIES=${OUT}" "${copy}")
expect("${OUT}/copy-without-git-on-path/${header}" "LORQ_BUILD_COMMIT \"0000000\"")
# Mended, the checkout configures again.
configure("${OUT}/mended" --unset=SOURCE_DATE_EPOCH "${broken}")
string(SUBSTRING "${branch_commit}" 0 7 branch_short)
expect("${OUT}/mended/${header}" "LORQ_BUILD_COMMIT \"${branch_short}\"")

# Built, not a dry run: a dry run cannot check the globs, so it always reports CMake's re-run.
run("the build after the configure" "${NINJA}" -C "${OUT}/git" -d explain ${built})
if(NOT output MATCHES "ninja: no work to do")
  message(FATAL_ERROR "the build after a configure with nothing changed has work to do:\n${output}")
endif()
