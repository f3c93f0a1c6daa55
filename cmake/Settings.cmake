# Build-time settings generated into the program. There is no run-time configuration.
set(VELUTONE_STATION_HOST "127.0.0.1:8443" CACHE STRING "host[:port] of the station (default: the local demo station)")
set(VELUTONE_STREAM_USER "orv" CACHE STRING "user name of the live stream")
set(VELUTONE_STREAM_PASSWORD "" CACHE STRING "password of the live stream (never committed)")
set(VELUTONE_STATION_CA_BUNDLE "" CACHE STRING "CA bundle for the station; empty: the system store")
set(VELUTONE_UPDATE_ENDPOINT "" CACHE STRING "URL of the release manifest")
set(VELUTONE_UPDATE_PUBKEY "" CACHE STRING "Base64 minisign public key of the releases")
