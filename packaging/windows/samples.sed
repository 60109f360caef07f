# The sample settings in Windows words, for the Windows layout (applied by
# scripts/windows, which fails when a Linux word is left over).
s|^# by the service's account only (chmod 600)\.$|# by Administrators and SYSTEM only, as the installation folder under\n# Program Files is.|
s|^#    form by running, as the service's account:$|#    form by running, in a console opened with "Run as administrator":|
s|^#        zolt-eventlogger -password -$|#        "C:\\Program Files\\ZOLT Event Logger\\bin\\zolt-eventlogger.exe" -password -|
s|^# executable (PREFIX/bin)\. The active file|# executable (bin\\ of the installation folder). The active file|
s|^# (here PREFIX/log/eventlog\.txt), the older|# (here log\\eventlog.txt in the installation folder), the older|
