# kvora-sim --to-file makes two hours of SiRF in model time; kvora-export rinex reads it as a
# receiver capture and finds one epoch a second.
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${SIM} sirf --to-file ${WORK}/hours.bin --duration 7200
                        --time 2026-03-01T00:00:00 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kvora-sim --to-file failed: ${rc}")
endif()
execute_process(COMMAND ${EXPORT} rinex ${WORK}/hours.bin --sirf -o ${WORK}/hours.26o
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "epochs: 7200,")
  message(FATAL_ERROR "kvora-export rinex on the stream: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
