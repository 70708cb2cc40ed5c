/* The service's own crash-report client: the C entry points that the crash-reporting glue
 * calls, used when the full crash-report library is not available at build time. */
#ifndef NORVANE_CRASHCLIENT_SENTRY_H
#define NORVANE_CRASHCLIENT_SENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sentry_options_s sentry_options_t;

/* A JSON value owned by whoever holds it; handing it to sentry_set_user or
 * sentry_capture_event passes the ownership on. */
typedef struct sentry_value_s {
    void* _object;
} sentry_value_t;

typedef struct sentry_uuid_s {
    char bytes[16];
} sentry_uuid_t;

typedef enum sentry_level_e {
    SENTRY_LEVEL_DEBUG = -1,
    SENTRY_LEVEL_INFO = 0,
    SENTRY_LEVEL_WARNING = 1,
    SENTRY_LEVEL_ERROR = 2,
    SENTRY_LEVEL_FATAL = 3,
} sentry_level_t;

sentry_options_t* sentry_options_new(void);
void sentry_options_free(sentry_options_t* options);
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn);
void sentry_options_set_release(sentry_options_t* options, const char* release);
void sentry_options_set_environment(sentry_options_t* options, const char* environment);
void sentry_options_set_auto_session_tracking(sentry_options_t* options, int enabled);
void sentry_options_set_database_path(sentry_options_t* options, const char* path);

/* 0 when started; takes the options in every case. */
int sentry_init(sentry_options_t* options);
int sentry_close(void);

sentry_value_t sentry_value_new_user(
    const char* id, const char* username, const char* email, const char* ip_address);
sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger, const char* text);
void sentry_value_decref(sentry_value_t value);

void sentry_set_user(sentry_value_t user);
void sentry_set_tag(const char* key, const char* value);
sentry_uuid_t sentry_capture_event(sentry_value_t event);

#ifdef __cplusplus
}
#endif

#endif
