# Build settings of the packages, one section each. Every variable reaches the code through
# cmake/build_settings.h.in (namespace calvimere::build). Never log any of them.

# --- core: server list keys and remote-settings defaults ---

# --- core: routing lists and program lists ---

# --- core: built-in links, mirrors, web API ---
