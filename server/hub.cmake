# The hub: connections, client sessions and message routing.
option(SIGNALING_HUB "Build the hub" ON)
if(SIGNALING_HUB)
  signaling_library(hub
    SOURCES client_session.cpp hub.cpp hub_cluster.cpp remote_session.cpp hub_settings.cpp hello_auth.cpp session_registry.cpp room_registry.cpp
            message_router.cpp media_router.cpp session_media.cpp backend_server.cpp
            hub_internal.cpp virtual_session.cpp hub_federation.cpp federation.cpp federation_rewrite.cpp
    DEPS signaling_server signaling_sfu signaling_sfu_janus signaling_client signaling_session signaling_geoip signaling_async signaling_config
         signaling_internal_http signaling_proto signaling_grpc)

  signaling_test(server_hub_test
    SOURCES hub_parts_test.cpp hub_loops_test.cpp
    DEPS signaling_hub)

  signaling_test(server_federation_test
    SOURCES federation_test.cpp
    DEPS signaling_hub)
endif()
