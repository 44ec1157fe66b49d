# Shared pieces of the benchmarks that compare against nginx on loopback.
# Sourced by bench/*.sh; the caller has `set -euo pipefail`.

# require_tools "packages" tool... : stops with the apt-get line that
# installs the packages when a tool is missing (nginx lives in /usr/sbin,
# outside a user's PATH); sets nginx_bin.
require_tools() {
  local packages=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
      echo "missing: $tool (apt-get install --no-install-recommends $packages)" >&2
      exit 1
    }
  done
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# write_nginx_conf folder workers access-log-directive server-body : an nginx
# configuration whose every path lies in `folder` (no root-owned file is used).
write_nginx_conf() {
  local dir=$1 workers=$2 access=$3 server=$4
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  $access
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
$server
  }
}
CONF
}
