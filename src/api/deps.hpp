// What handlers are given at construction: the store, the token key, the
// identifier generator, the password hashing, the login throttle, the
// registration limit and the places for searches.
// Handlers reach for nothing else.
#pragma once

#include "auth/hash_queue.hpp"
#include "auth/identifier.hpp"
#include "auth/login_throttle.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "common/slots.hpp"
#include "store/store.hpp"

namespace api {

struct Deps {
  store::Handle stores;
  const auth::TokenKey& token_key;
  auth::IdGenerator& ids;
  auth::HashQueue& hashing;
  auth::PasswordParams password_params;
  auth::LoginThrottle& login_throttle;
  auth::RegistrationLimit& registrations;
  // Searches running at once: a search for a word found in many messages
  // keeps a database connection busy for up to a second, so searches get
  // only some of the connections, and the other routes the rest.
  common::Slots& searches;
};

}  // namespace api
