# SPDX-License-Identifier: MIT
# Cost per operation against the number of records, from the table
# scripts/bench writes: columns records, then each operation through ndbm,
# then the same operations on LMDB.  Run with
#   gnuplot -e "data='FILE'; out='FILE.svg'" scaling.gp
set terminal svg size 900,540 dynamic font "sans,12" background rgb "white"
set output out
set title "Cost per operation by database size (16-byte keys, 100-byte data; walks: per key)"
set xlabel "records in the database"
set ylabel "microseconds per operation (median)"
set logscale xy
set format x "10^{%L}"
set grid xtics ytics mytics
set key outside right top
set xrange [7000:1400000]
set style line 1 lc rgb "#1b6ca8" lw 2 pt 7
set style line 2 lc rgb "#d1495b" lw 2 pt 5
set style line 3 lc rgb "#2e933c" lw 2 pt 9
set style line 4 lc rgb "#edae49" lw 2 pt 11
set style line 5 lc rgb "#6a4c93" lw 2 pt 13
set style line 6 lc rgb "#444444" lw 2 pt 3
set style line 7 lc rgb "#00a6a6" lw 2 pt 1
names = "fetch-present fetch-missing insert replace delete walk-keys walk-with-data"
plot for [i=1:7] data using 1:(column(i+1)/1000) with linespoints ls i title word(names, i)." ndbm", \
     for [i=1:7] data using 1:(column(i+8)/1000) with linespoints ls i dt 2 pt 6 \
         title word(names, i)." LMDB"
