"""Configuration of the FastCGI, uwsgi, SCGI and memcached clients: what a
load refuses or warns about, with the directive names of each module."""

import pytest

import zelva_harness as zh

LOC = "location / {{ {} }}"


@pytest.mark.parametrize("server,message", [
    (LOC.format("fastcgi_pass 127.0.0.1:9000; fastcgi_pass 127.0.0.1:9001;"),
     '"fastcgi_pass" directive is duplicate'),
    (LOC.format("fastcgi_pass 127.0.0.1:9000; fastcgi_split_path_info ^(.+)$;"),
     'pattern "^(.+)$" must have 2 captures'),
    (LOC.format("fastcgi_pass 127.0.0.1:9000; fastcgi_buffers 1 4k;"),
     'there must be at least 2 "fastcgi_buffers"'),
    (LOC.format("uwsgi_pass 127.0.0.1:9000; uwsgi_busy_buffers_size 1k;"),
     '"uwsgi_busy_buffers_size" must be equal to or greater than the maximum of the value of '
     '"uwsgi_buffer_size" and one of the "uwsgi_buffers"'),
    (LOC.format("scgi_pass 127.0.0.1:9000; scgi_max_temp_file_size 1k;"),
     '"scgi_max_temp_file_size" must be equal to zero to disable temporary files usage'),
    (LOC.format("scgi_pass 127.0.0.1:9000; scgi_next_upstream http_502;"),
     'invalid value "http_502"'),
    (LOC.format("fastcgi_pass 127.0.0.1:9000; fastcgi_param A b c;"),
     'invalid parameter "c"'),
    (LOC.format("uwsgi_pass suwsgi://127.0.0.1:9000; uwsgi_ssl_verify on;"),
     'no uwsgi_ssl_trusted_certificate for uwsgi_ssl_verify'),
    (LOC.format("memcached_pass 127.0.0.1:11211; memcached_next_upstream http_500;"),
     'invalid value "http_500"'),
])
def test_refused(zelva, port, server, message):
    r = zelva.test_config(zh.http_conf(port, server=server))
    assert r.returncode != 0
    assert message in r.err


def test_send_lowat_warning(zelva, port):
    r = zelva.test_config(zh.http_conf(
        port, server=LOC.format("fastcgi_pass 127.0.0.1:9000; fastcgi_send_lowat 1k;")))
    assert r.returncode == 0
    assert '"fastcgi_send_lowat" is not supported, ignored' in r.err


def test_params_inherited(zelva, port):
    """Parameters of the server level reach a location without its own."""
    import threading
    from . import app_peers as ap

    srv = ap.RawFcgi(lambda req: [ap.fcgi_record(ap.FCGI_STDOUT, b"\r\nok"),
                                  ap.fcgi_record(ap.FCGI_STDOUT, b""), ap.fcgi_end()])
    try:
        server = (f"fastcgi_param LEVEL server; fastcgi_pass_request_headers off;\n"
                  f"location /a {{ fastcgi_pass 127.0.0.1:{srv.port}; }}\n"
                  f"location /b {{ fastcgi_pass 127.0.0.1:{srv.port}; fastcgi_param OWN 1; }}")
        zelva.start(zh.http_conf(port, server=server), ports=port)
        assert zh.http_request(port, path="/a").body == b"ok"
        assert zh.http_request(port, path="/b").body == b"ok"
        assert srv.received[0].params == [(b"LEVEL", b"server")]
        assert srv.received[1].params == [(b"OWN", b"1")]
    finally:
        srv.close()
