# Resolves a listed name and an unlisted one in turns, for as long as it runs (a millisecond
# apart, so that it does not take a whole processor from the daemon it watches), and writes one
# line per lookup to the file named first: "<kind> <addresses>", or "<kind> error <errno>",
# followed by "slow <start> <seconds>" when the lookup took over a second.
import socket
import sys
import time

out = open(sys.argv[1], 'w', buffering=1)
names = (('listed', sys.argv[2]), ('other', sys.argv[3]))
while True:
    for kind, name in names:
        started = time.time()
        try:
            found = sorted({a[4][0] for a in socket.getaddrinfo(name, 80)})
        except socket.gaierror as error:
            found = ['error', str(error.errno)]
        took = time.time() - started
        if took > 1:
            found.append('slow %.3f %.3f' % (started, took))
        out.write(kind + ' ' + ' '.join(found) + '\n')
    time.sleep(0.001)
