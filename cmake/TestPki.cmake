# Test-only key material, made when the build is configured: a release-signing key pair for the
# update tests and a CA whose certificate is added to a copy of the system bundle. Tests run in
# private namespaces (scripts/netns-run.sh) where that bundle stands in for the system's, so the
# program trusts the test servers the way it would trust a real one.
set(CASEWARDEN_TEST_PKI_DIR ${PROJECT_BINARY_DIR}/test-pki)
if(NOT EXISTS ${CASEWARDEN_TEST_PKI_DIR}/ready)
  file(MAKE_DIRECTORY ${CASEWARDEN_TEST_PKI_DIR})
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-test-pki.sh ${CASEWARDEN_TEST_PKI_DIR}
    RESULT_VARIABLE _pki_result)
  if(NOT _pki_result EQUAL 0)
    message(FATAL_ERROR "making the test key material failed")
  endif()
endif()
file(READ ${CASEWARDEN_TEST_PKI_DIR}/release.pub.b64 CASEWARDEN_TEST_UPDATER_PUBKEY)
string(STRIP "${CASEWARDEN_TEST_UPDATER_PUBKEY}" CASEWARDEN_TEST_UPDATER_PUBKEY)
set(CASEWARDEN_TEST_SERVICE_ORIGIN "https://casewarden.localhost")
set(CASEWARDEN_TEST_SECOND_ORIGIN "https://second.localhost")
