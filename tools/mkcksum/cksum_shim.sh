#!/bin/sh
# The appliance's /usr/bin/cksum for test sandboxes. On the appliance,
# "cksum -o 3" prints the POSIX CRC, size and name; a Debian host's cksum
# prints exactly that by default but knows no "-o". Bind this script over
# /usr/bin/cksum and the host's own cksum at /.host/cksum (or name it in
# XETO_HOST_CKSUM); any algorithm other than 3 is refused.
real=${XETO_HOST_CKSUM:-/.host/cksum}
if [ "$1" = "-o" ]; then
    if [ "$2" != 3 ]; then
        echo "cksum: unsupported algorithm -o $2" >&2
        exit 1
    fi
    shift 2
fi
exec "$real" "$@"
