# Every fuzz target: fuzz/<name>.cc defines LLVMFuzzerTestOneInput over the parser's real
# entry point. The caller defines plim_fuzz_target(): fuzz/ builds libFuzzer programs from
# this list, tests/fuzz/ builds the GoogleTest runners of the saved inputs.
plim_fuzz_target(bridge_envelope
  SOURCES ${PROJECT_SOURCE_DIR}/src/webview/bridge/bridge_protocol.cc
  LIBS content nlohmann_json::nlohmann_json)
plim_fuzz_target(runtime_config LIBS config)
plim_fuzz_target(artifact_receipt LIBS content)
plim_fuzz_target(script_json LIBS content)
plim_fuzz_target(bytecode_artifact LIBS nodecompat_core)
plim_fuzz_target(buffer_decode LIBS nodecompat_data)
plim_fuzz_target(string_decoder LIBS nodecompat_data)
plim_fuzz_target(module_resolution
  SOURCES ${PROJECT_SOURCE_DIR}/src/nodecompat/install/module_resolution.cc
  LIBS nodecompat_fs content nlohmann_json::nlohmann_json)
plim_fuzz_target(url LIBS nodecompat_data)
plim_fuzz_target(zlib_inflate LIBS nodecompat_data)
plim_fuzz_target(http_server_feed LIBS evlib)
plim_fuzz_target(http_client_response LIBS evlib)
plim_fuzz_target(dns_reply LIBS evlib)
plim_fuzz_target(vfs_image LIBS content)
plim_fuzz_target(window_state
  SOURCES ${PROJECT_SOURCE_DIR}/src/webview/window_state.cc
  LIBS common diagnostics nlohmann_json::nlohmann_json)
plim_fuzz_target(registry_store LIBS platform_registry)
plim_fuzz_target(cli11_parse LIBS modules_desktop engine)
plim_fuzz_target(worker_message LIBS nodecompat_worker engine)
plim_fuzz_target(smbios_table LIBS platform_sysinfo)
plim_fuzz_target(ip_address_text LIBS nodecompat_net engine)
plim_fuzz_target(websocket_frames LIBS evlib)
plim_fuzz_target(clipboard_data LIBS modules_desktop)
