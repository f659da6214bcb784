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
#ifndef ZEZEZ_LOCAL_HOSTNAME
#define ZEZEZ_LOCAL_HOSTNAME "my.router"
#endif

// The account the device has while it runs its factory configuration.
constexpr const char *FACTORY_LOGIN = "admin";
constexpr const char *FACTORY_PASSWORD = ZEZEZ_FACTORY_PASSWORD;
// The identity for requests without a logged-in session.
constexpr const char *ANONYMOUS_LOGIN = "anonymous";
constexpr const char *ANONYMOUS_PASSWORD = ZEZEZ_ANONYMOUS_PASSWORD;
// What the interface's scripts send in X-CSRF-Token.
constexpr const char *CSRF_TOKEN = ZEZEZ_CSRF_TOKEN;
// The name under which the device answers on its LAN.
constexpr const char *LOCAL_HOSTNAME = ZEZEZ_LOCAL_HOSTNAME;

#endif
