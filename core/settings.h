// Values an integrator sets when building the handler (see the README).
#ifndef ZEZEZ_CORE_SETTINGS_H
#define ZEZEZ_CORE_SETTINGS_H

#ifndef ZEZEZ_FACTORY_PASSWORD
#define ZEZEZ_FACTORY_PASSWORD "mrkto"
#endif
#ifndef ZEZEZ_ANONYMOUS_PASSWORD
#define ZEZEZ_ANONYMOUS_PASSWORD "xelbrandu"
#endif
#ifndef ZEZEZ_CSRF_TOKEN
#define ZEZEZ_CSRF_TOKEN "qolvi"
#endif

// The account the device has while it runs its factory configuration.
constexpr const char *FACTORY_LOGIN = "admin";
constexpr const char *FACTORY_PASSWORD = ZEZEZ_FACTORY_PASSWORD;
// The identity for requests without a logged-in session.
constexpr const char *ANONYMOUS_LOGIN = "anonymous";
constexpr const char *ANONYMOUS_PASSWORD = ZEZEZ_ANONYMOUS_PASSWORD;
// What the interface's scripts send in X-CSRF-Token.
constexpr const char *CSRF_TOKEN = ZEZEZ_CSRF_TOKEN;
// The names under which the device answers on its LAN, separated by commas.
// Defined apart (core/hostnames.cpp), so that a test build can give a
// handler other names without compiling the rest again.
extern const char LOCAL_HOSTNAMES[];

#endif
