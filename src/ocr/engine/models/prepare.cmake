# Build step: checks the pinned model files by SHA-256, rewrites the graphs for OpenCV's DNN
# importer and copies the character list, all into OUT_DIR.
#   cmake -DSRC_DIR=... -DOUT_DIR=... -DPYTHON=... -DPATCH=... -P prepare.cmake
set(pinned
  "ch_PP-OCRv4_det_infer.onnx=30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"
  "ch_PP-OCRv4_rec_infer.onnx=06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"
  "ppocr_keys_v1.txt=28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7")
foreach(entry IN LISTS pinned)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 want)
  if(NOT EXISTS "${SRC_DIR}/${name}")
    message(FATAL_ERROR "OCR model file missing: ${SRC_DIR}/${name} (run scripts/setup)")
  endif()
  file(SHA256 "${SRC_DIR}/${name}" have)
  if(NOT have STREQUAL want)
    message(FATAL_ERROR "OCR model file ${name} has SHA-256 ${have}, expected ${want}")
  endif()
endforeach()

file(MAKE_DIRECTORY "${OUT_DIR}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()
run("${PYTHON}" "${PATCH}" det "${SRC_DIR}/ch_PP-OCRv4_det_infer.onnx" "${OUT_DIR}/det.onnx")
run("${PYTHON}" "${PATCH}" rec "${SRC_DIR}/ch_PP-OCRv4_rec_infer.onnx" "${OUT_DIR}/rec.onnx")
file(RENAME "${OUT_DIR}/rec.onnx.bias" "${OUT_DIR}/rec_bias.bin")
file(COPY_FILE "${SRC_DIR}/ppocr_keys_v1.txt" "${OUT_DIR}/keys.txt")
