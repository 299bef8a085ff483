// Writes a user identity whose server certificate names what the command line
// says, as the launcher stores its own, for tests of what browsers make of
// the CA's name constraints:
//   user_identity_tool DIRECTORY DNS-NAME...
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "endpoint/user_identity.h"
#include "endpoint/user_identity_store.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: user_identity_tool DIRECTORY DNS-NAME...\n");
        return 2;
    }
    launcher::IdentityNames names = launcher::loopbackNames();
    names.dnsNames.assign(argv + 2, argv + argc);
    launcher::UserIdentity identity;
    std::string dir = argv[1];
    if (!launcher::makeUserIdentity(identity, "test CA", names) ||
        !launcher::platform::makePrivateDirectory(dir.c_str()) ||
        !launcher::platform::writeSecretFile((dir + "/" + launcher::kServerIdentityFile).c_str(),
                                             identity.serverPem))
        return 1;
    std::ofstream(dir + "/" + launcher::kCaCertificateFile) << identity.caCertificate;
    return 0;
}
