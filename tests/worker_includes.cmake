# The files that relay workers run reach the tables only through the relay
# view: none of them includes, directly or through another header, the
# context's header or a table writer's. Run by CTest:
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<checkout> -P worker_includes.cmake
set(worker_files
    src/worker_intake.cpp src/worker_trial.cpp src/worker_relay.cpp src/worker_queries.cpp src/worker_loop.cpp
    src/relay_frame.cpp src/trial_keys.cpp src/tx_queue.cpp src/rx_batch.cpp src/send_report.cpp
    src/sender_memory.cpp src/fan_out.cpp src/counters.cpp src/control_queue.cpp src/interest_notes.cpp)
set(forbidden
    sn_context.h edges.h federation.h purge.h community_list.h remote_edges.h pending_queries.h registration.h
    intake.h received.h handlers.h send.h trial_decryption.h relay_view_feed.h)
set(found "")
foreach(file ${worker_files})
  if(NOT EXISTS "${SOURCE_DIR}/${file}")
    continue()
  endif()
  execute_process(COMMAND ${CXX} -std=c++20 -I${SOURCE_DIR}/include -MM ${SOURCE_DIR}/${file}
                  OUTPUT_VARIABLE deps ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${file}: the compiler could not list its headers:\n${errors}")
  endif()
  foreach(header ${forbidden})
    string(FIND "${deps}" "/qev/${header}" at)
    if(NOT at EQUAL -1)
      list(APPEND found "${file} includes qev/${header}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "files that workers run see the tables:\n${text}")
endif()
