# Build settings of the bench build (bench/run preloads them): the desktop program trusts the fixed test keys of
# testing::EnvelopeMaker::Fixed(), so a list stored by the bench opens in the Release program as the service's list
# does.
set(CALVIMERE_SERVER_LIST_PUBLIC_KEY
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEUVw9brnjlrkE0/7Kf1T9zQzB6Ze/N13KUVrQpsO0A19FNr46UPMY+/mlR1kCoiFQK+8NV+CMU7LMClbxfZ+TVA=="
    CACHE STRING "Server-list signature key (base64 DER SubjectPublicKeyInfo, P-256)" FORCE)
set(CALVIMERE_SERVER_LIST_KEY "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=" CACHE STRING "Server-list AES-256 key (base64)"
    FORCE)
