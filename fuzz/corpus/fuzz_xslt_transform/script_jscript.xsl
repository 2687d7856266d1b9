<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:msxsl="urn:schemas-microsoft-com:xslt" xmlns:user="urn:fennor-test-user">
  <msxsl:script language="JScript" implements-prefix="user">
    function twice(n) { return n * 2; }
  </msxsl:script>
  <xsl:output method="text"/>
  <xsl:template match="/">
    <xsl:value-of select="user:twice(count(//order))"/>
  </xsl:template>
</xsl:stylesheet>
