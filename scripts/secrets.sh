# Sourced by run.sh and cluster.sh: fills and exports TOKEN_KEY and
# DB_PASSWORD when they are not set, from secrets generated once into the
# git-ignored .local/ folder and reused by every later run.
# REQUIRES: the current folder is the repository's root.

# Prints the contents of FILE, first filling it with `openssl rand -hex BYTES`
# if it does not exist yet. umask keeps the file readable by us only.
secret_file() {
  local file=$1 bytes=$2
  if [[ ! -s $file ]]; then
    (umask 077 && openssl rand -hex "$bytes" >"$file")
  fi
  cat "$file"
}

load_secrets() {
  mkdir -p .local
  chmod 700 .local
  if [[ -z ${TOKEN_KEY:-} ]]; then
    TOKEN_KEY=$(secret_file .local/token_key 32)
  fi
  # An explicitly empty DB_PASSWORD is respected; only an unset one is generated.
  if [[ -z ${DB_PASSWORD+set} ]]; then
    DB_PASSWORD=$(secret_file .local/db_password 24)
  fi
  export TOKEN_KEY DB_PASSWORD
}
