# Writes the man page and the shell completion scripts by running the built
# program with its own built-ins, so they always match its option table, and
# compresses the man page and the changelog as Debian installs them.
# Called at build time with -DPROGRAM=<binary> -DOUT_DIR=<folder>
# -DCHANGELOG=<packaging/debian/changelog>.
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${OUT_DIR}")

function(run_to_file option file)
  execute_process(
    COMMAND "${PROGRAM}" "${option}"
    OUTPUT_FILE "${OUT_DIR}/${file}"
    ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${option} failed (${rc}): ${err}")
  endif()
endfunction()

run_to_file(--help-man mirebeck.1)
run_to_file(--completion-script-bash mirebeck.bash)
run_to_file(--completion-script-zsh _mirebeck)

# Compressed without a name or time stamp, so the output is reproducible.
file(COPY_FILE "${CHANGELOG}" "${OUT_DIR}/changelog")
foreach(file mirebeck.1 changelog)
  execute_process(COMMAND gzip -9nf "${OUT_DIR}/${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${file} failed (${rc})")
  endif()
endforeach()
