; A stand-in for the product's installer, built by e2e.py --selfcheck to prove
; the driver's installer checks under Wine. It keeps to the installer's
; contract: bin\, conf\ and PersistentData\ into the chosen folder, then
; "bin\zolt-eventlogger.exe -install"; Uninstall.exe runs -uninstall and
; removes the files but keeps conf\ and PersistentData\.
;   makensis -DLAYOUT=DIR -DOUTFILE=setup.exe [-DTARGET=x86-unicode] contract_installer.nsi
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Target ${TARGET}
Name "ZOLT Event Logger (self-check installer)"
OutFile "${OUTFILE}"
InstallDir "C:\ZOLT"
RequestExecutionLevel admin

Section
  SetOutPath "$INSTDIR\bin"
  File "${LAYOUT}\bin\zolt-eventlogger.exe"
  SetOutPath "$INSTDIR\conf"
  File "${LAYOUT}\conf\*.yml"
  CreateDirectory "$INSTDIR\PersistentData"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ExecWait '"$INSTDIR\bin\zolt-eventlogger.exe" -install' $0
  IntCmp $0 0 +2
    Abort "-install failed with $0"
SectionEnd

Section "Uninstall"
  ExecWait '"$INSTDIR\bin\zolt-eventlogger.exe" -uninstall'
  RMDir /r "$INSTDIR\bin"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
