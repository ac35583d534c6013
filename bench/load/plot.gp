# Plots of a load-benchmark run:
#   gnuplot -e "dir='RESULTS'; sweep=1; idle=1; threads='2'" plot.gp
# Reads the sweep_*.dat and idle_*.dat files that bench/load/run writes;
# sweep=0 or idle=0 leaves out the plot whose data was not measured.

if (!exists("sweep")) sweep = 1
if (!exists("idle")) idle = 1
if (!exists("threads")) threads = "2"
set datafile missing "nan"
set grid
set key top left Left reverse

if (sweep) {
  set terminal pngcairo size 1400,1000 font ",11"
  set output dir."/concurrency.png"
  set logscale x 2
  set xtics (1, 4, 16, 64, 128, 256, 512, 1000)
  set xlabel "connections"
  set multiplot layout 2,2 title "Requests/s and p99 latency against concurrency (each server: ".threads." worker threads on ".threads." cores)"

  set title "fallback path (GET / -> 307): requests/s"
  set ylabel "requests/s"
  set format y "%.0s%c"
  unset logscale y
  plot dir."/sweep_fallback_service.dat" using 1:2 with linespoints lw 2 title "forgedocs", \
       dir."/sweep_fallback_nginx307.dat" using 1:2 with linespoints title "nginx return 307", \
       dir."/sweep_fallback_canned307.dat" using 1:2 with linespoints title "bare epoll canned 307"

  set title "fallback path: p99 latency"
  set ylabel "p99 (ms)"
  set logscale y 10
  set format y "%g"
  plot dir."/sweep_fallback_service.dat" using 1:($4/1000) with linespoints lw 2 title "forgedocs", \
       dir."/sweep_fallback_nginx307.dat" using 1:($4/1000) with linespoints title "nginx return 307", \
       dir."/sweep_fallback_canned307.dat" using 1:($4/1000) with linespoints title "bare epoll canned 307"

  set title "1 KiB file: requests/s"
  set ylabel "requests/s"
  unset logscale y
  set format y "%.0s%c"
  plot dir."/sweep_1k_service.dat" using 1:2 with linespoints lw 2 title "forgedocs (JSON + Base64 from the forge)", \
       dir."/sweep_1k_proxy.dat" using 1:2 with linespoints title "nginx reverse proxy to raw bytes", \
       dir."/sweep_1k_static.dat" using 1:2 with linespoints title "forge alone (nginx static)"

  set title "1 KiB file: p99 latency"
  set ylabel "p99 (ms)"
  set logscale y 10
  set format y "%g"
  plot dir."/sweep_1k_service.dat" using 1:($4/1000) with linespoints lw 2 title "forgedocs", \
       dir."/sweep_1k_proxy.dat" using 1:($4/1000) with linespoints title "nginx reverse proxy", \
       dir."/sweep_1k_static.dat" using 1:($4/1000) with linespoints title "forge alone"
  unset multiplot
}

if (idle) {
  set terminal pngcairo size 900,600 font ",11"
  set output dir."/memory.png"
  unset logscale
  set xtics auto
  set format y "%g"
  set title "Resident memory against open idle keep-alive connections (".threads." worker threads)"
  set xlabel "open connections"
  set ylabel "RSS (MiB, all processes of the server)"
  plot dir."/idle_service.dat" using 1:2 with linespoints lw 2 title "forgedocs", \
       dir."/idle_nginx307.dat" using 1:2 with linespoints title "nginx", \
       dir."/idle_canned307.dat" using 1:2 with linespoints title "bare epoll"
}
