# Build-time settings generated into the program. There is no run-time configuration.
set(VELUTONE_STATION_HOST "127.0.0.1:8443" CACHE STRING "host[:port] of the station (default: the local demo station)")
set(VELUTONE_STREAM_USER "orv" CACHE STRING "user name of the live stream")
set(VELUTONE_STREAM_PASSWORD "" CACHE STRING "password of the live stream (never committed)")
set(VELUTONE_STATION_CA_BUNDLE "" CACHE STRING "CA bundle for the station; empty: the system store")
set(VELUTONE_UPDATE_ENDPOINT "" CACHE STRING "URL of the release manifest")
set(VELUTONE_UPDATE_PUBKEY "" CACHE STRING "Base64 minisign public key of the releases")

# The update host and release key are the maker's own; an empty setting takes the default.
set(VELUTONE_DEFAULT_UPDATE_ENDPOINT "https://updates.orvenna-velutone.example/updates/latest.json")
set(VELUTONE_DEFAULT_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREVBREVFQkRCOThGODNDQwpSV1RNZzQrNXZlNnQzaGJkU1hMNVFMcktHdlRUNU9JQVAyQXQ1alBYcXBHb0JMQUVXTGhDU1F5Zgo=")
if(VELUTONE_UPDATE_ENDPOINT STREQUAL "")
  set(VELUTONE_UPDATE_ENDPOINT "${VELUTONE_DEFAULT_UPDATE_ENDPOINT}" CACHE STRING "URL of the release manifest" FORCE)
endif()
if(VELUTONE_UPDATE_PUBKEY STREQUAL "")
  set(VELUTONE_UPDATE_PUBKEY "${VELUTONE_DEFAULT_UPDATE_PUBKEY}" CACHE STRING "Base64 minisign public key of the releases" FORCE)
endif()
string(LENGTH "${VELUTONE_UPDATE_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152)
  message(FATAL_ERROR "VELUTONE_UPDATE_PUBKEY must be 152 Base64 characters, not ${_pubkey_length}")
endif()

# The application's fixed settings: product, package and the one window.
set(VELUTONE_PRODUCT_NAME "Orvenna Velutone")
set(VELUTONE_IDENTIFIER "radio.orvenna.velutone")
set(VELUTONE_PACKAGE_NAME "orvenna-velutone")
set(VELUTONE_DESCRIPTION "Orvenna Velutone — Der lebendige Kammerton")
set(VELUTONE_AUTHORS "Orvenna Radio")
set(VELUTONE_WINDOW_LABEL "main")
set(VELUTONE_WINDOW_URL "/index.html")
set(VELUTONE_WINDOW_WIDTH 480)
set(VELUTONE_WINDOW_HEIGHT 720)
set(VELUTONE_WINDOW_MIN_WIDTH 400)
set(VELUTONE_WINDOW_MIN_HEIGHT 600)

# The permission table of window "main", compiled in as text.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/config/main_window_permissions.json)
file(READ ${PROJECT_SOURCE_DIR}/config/main_window_permissions.json VELUTONE_MAIN_WINDOW_PERMISSIONS)
