# Runs one step of the web interface build under a lock, so build trees sharing this source tree
# never install or write dist/ at the same time.
#   -DUI_DIR=<ui folder> -DNPM=<npm> -DNODE_BIN_DIR=<node's folder> -DSTEP=install|build
#   [-DMODE=<vite mode> -DOUT_DIR=<dir>]
#   [-DTYPECHECK=OFF: a second build of sources an earlier step already checked]
#   [-DAPI_HOSTS=<urls> -DDOWNLOAD_PAGE_URL=<url>]  a build's own service settings, which take the
#   place of config/.env's demo values
cmake_minimum_required(VERSION 3.25)

file(LOCK "${UI_DIR}/.build.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "web interface: could not take ${UI_DIR}/.build.lock: ${lock_result}")
endif()

set(ENV{PATH} "${NODE_BIN_DIR}:$ENV{PATH}")
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
set(ENV{npm_config_update_notifier} false)
if(DEFINED API_HOSTS)
  set(ENV{OSTRAND_API_HOSTS} "${API_HOSTS}")
  set(ENV{OSTRAND_DOWNLOAD_PAGE_URL} "${DOWNLOAD_PAGE_URL}")
  # The rest comes from config/.env alone, whatever the caller's environment holds.
  unset(ENV{OSTRAND_REQUEST_TIMEOUT_MS})
  unset(ENV{OSTRAND_UPLOAD_TIMEOUT_MS})
endif()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web interface: '${ARGN}' failed (${rc})")
  endif()
endfunction()

# npm ci again only when the lockfile changed since the last install into this node_modules.
file(SHA256 "${UI_DIR}/package-lock.json" lock_hash)
set(stamp "${UI_DIR}/node_modules/.ostrand-lock-sha256")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  run(${NPM} ci --prefer-offline --no-audit --no-fund)
  file(WRITE "${stamp}" "${lock_hash}")
endif()

if(STEP STREQUAL "build")
  if(NOT DEFINED TYPECHECK OR TYPECHECK)
    run(${NPM} exec -- vue-tsc --noEmit -p tsconfig.json)
  endif()
  run(${NPM} exec -- vite build --mode ${MODE} --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn)
endif()
