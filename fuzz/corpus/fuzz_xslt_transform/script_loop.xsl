<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:msxsl="urn:schemas-microsoft-com:xslt" xmlns:user="urn:fennor-fuzz-user">
  <msxsl:script language="JScript" implements-prefix="user">
    function total(s, n) { var t = 0; while (true) { t += n; } return t + s; }
  </msxsl:script>
  <msxsl:script language="VBScript" implements-prefix="user">
    Function Twice(n) : Twice = n * 2 : End Function
  </msxsl:script>
  <xsl:template match="/"><xsl:value-of select="user:total(string(//item), 3)"/></xsl:template>
</xsl:stylesheet>
