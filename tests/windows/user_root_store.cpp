// Lists the certificates of the user's trusted root CAs (the CurrentUser Root
// store), one simple display name (UTF-8) per line, for the installer tests.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <string>

int main() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"Root");
    if (store == nullptr)
        return 1;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        wchar_t name[256];
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
        char utf8[1024];
        int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
        if (n > 0)
            std::printf("%s\n", utf8);
    }
    CertCloseStore(store, 0);
    return 0;
}
