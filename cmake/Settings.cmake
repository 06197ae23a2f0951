# Build settings of the packages, one section each. Every variable reaches the code through
# cmake/build_settings.h.in (namespace calvimere::build). Never log any of them.

# --- core: server list keys and remote-settings defaults ---
# Verification key of the server list: base64 of a P-256 SubjectPublicKeyInfo (DER). Decryption key: base64 of 32 bytes.
set(CALVIMERE_SERVER_LIST_PUBLIC_KEY "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEX3mpgB1ZsRdb1LbXQuoodbsXpo2/xVDudhOHtL/6zw5Elvmj4E4SVYJb1z0QR61JK+fjV6DjtkJSHzvVw92SiQ=="
    CACHE STRING "Server-list signature key (base64 DER SubjectPublicKeyInfo, P-256)")
set(CALVIMERE_SERVER_LIST_KEY "r7LwQ2xNe5TzHd8KpV3mYa6JcB0sUf1GiO4hXk9EyRg=" CACHE STRING "Server-list AES-256 key (base64)")
# Remote-settings defaults; privacy, devices and buy pages are the website followed by /privacy, /devices and /buy.
set(CALVIMERE_DEFAULT_WEBSITE "https://www.calvimerevpn.com" CACHE STRING "Default website address (no trailing /)")
set(CALVIMERE_DEFAULT_SUPPORT_EMAIL "support@calvimerevpn.com" CACHE STRING "Default support mailbox")
set(CALVIMERE_DEFAULT_DNS_REMOTE "8.8.8.8" CACHE STRING "Default DNS server reached through the tunnel")
set(CALVIMERE_DEFAULT_DNS_LOCAL "223.5.5.5" CACHE STRING "Default DNS server reached directly")
set(CALVIMERE_DEFAULT_TEST_URL "https://check.calvimerevpn.com/generate_204" CACHE STRING "Default latency-test address")
set(CALVIMERE_DEFAULT_VPNGATE_API "https://vpngate.calvimerevpn.com/api/iphone/" CACHE STRING "Default VPN Gate table address")
set(CALVIMERE_DEFAULT_RULESET_GEOSITE_GFW "https://rules.calvimerevpn.com/geosite-gfw.srs" CACHE STRING "Default geosite-gfw address")
set(CALVIMERE_DEFAULT_RULESET_GEOIP_TELEGRAM "https://rules.calvimerevpn.com/geoip-telegram.srs" CACHE STRING "Default geoip-telegram address")
set(CALVIMERE_DEFAULT_RULESET_GEOIP_GOOGLE "https://rules.calvimerevpn.com/geoip-google.srs" CACHE STRING "Default geoip-google address")
set(CALVIMERE_DEFAULT_RULESET_GEOSITE_GEOLOCATION_CN "https://rules.calvimerevpn.com/geosite-geolocation-cn.srs"
    CACHE STRING "Default geosite-geolocation-cn address")
set(CALVIMERE_DEFAULT_RULESET_GEOIP_CN "https://rules.calvimerevpn.com/geoip-cn.srs" CACHE STRING "Default geoip-cn address")

# --- core: routing lists and program lists ---

# --- core: built-in links, mirrors, web API ---
